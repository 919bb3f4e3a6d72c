#!/usr/bin/env bash
# Draws the status-bar pictures: a globe with a badge per connection state, in one dark slate
# colour on transparency (the status bar recolours them), 21x20 pixels, the limited-connectivity
# one at double resolution. Rewrites the PNGs beside it. Needs ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ink='rgb(65,77,92)'
# The globe on a 420x400 canvas, the badge's place (bottom right) cut free.
convert -size 420x400 xc:none -stroke "$ink" -strokewidth 26 -fill none \
  -draw 'circle 180,180 180,34' -draw 'ellipse 180,180 62,146 0,360' \
  -draw 'line 34,180 326,180' -draw 'line 60,104 300,104' -draw 'line 60,256 300,256' \
  -stroke none -fill black -draw 'circle 318,298 318,192' \
  -channel A -fx 'p.r>0.1 || p.a==0 ? p.a : 0' +channel "$tmp/globe.png"
badge() {  # name, drawing arguments of the badge
  local name=$1
  shift
  convert "$tmp/globe.png" -stroke "$ink" -strokewidth 24 -fill none \
    -draw 'circle 318,298 318,214' "$@" "$tmp/$name.png"
}
badge connected -draw 'polyline 276,300 308,332 362,268'
badge not-connected -draw 'line 262,242 374,354'
badge connecting -draw 'polyline 318,248 318,298 354,322'
convert "$tmp/globe.png" -stroke none -fill "$ink" -draw 'polygon 318,196 410,384 226,384' \
  "$tmp/limited-connectivity.png"
# The exclamation mark is cut out of the triangle.
convert "$tmp/limited-connectivity.png" \( -size 420x400 xc:none -fill black \
  -draw 'rectangle 308,256 328,330' -draw 'circle 318,356 318,368' \) \
  -compose Dst_Out -composite "$tmp/limited-connectivity.png"
for state in connected not-connected connecting; do
  convert "$tmp/$state.png" -filter Lanczos -resize 21x20! -strip -depth 8 "PNG32:state-$state.png"
done
convert "$tmp/limited-connectivity.png" -filter Lanczos -resize 42x40! -strip -depth 8 \
  PNG32:state-limited-connectivity.png
