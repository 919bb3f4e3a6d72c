#!/usr/bin/env bash
# Draws the program's icon (a white "W" of network links on a rounded square) and writes it at
# every size the program ships: PNGs of 16 to 512 points, each also at double resolution (in
# png/, which the program embeds for its window), one ICO and one ICNS. Run it from anywhere; it
# rewrites the files beside it. Needs ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p png
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 1024x1024 xc:none \
  -fill '#0f4c5c' -draw 'roundrectangle 64,64 960,960 200,200' \
  -fill '#167b8f' -draw 'roundrectangle 64,64 960,600 200,200' \
  -fill '#0f4c5c' -draw 'rectangle 64,420 960,620' \
  -stroke white -strokewidth 72 -fill none -draw 'stroke-linecap round stroke-linejoin round polyline 232,312 380,712 512,440 644,712 792,312' \
  -stroke none -fill white \
  -draw 'circle 232,312 232,372' -draw 'circle 512,440 512,500' -draw 'circle 792,312 792,372' \
  -fill '#f2b134' -draw 'circle 380,712 380,772' -draw 'circle 644,712 644,772' \
  "$tmp/master.png"
for size in 16 24 32 48 128 256 512; do
  convert "$tmp/master.png" -filter Lanczos -resize "${size}x${size}" -strip "png/${size}x${size}.png"
  double=$((size * 2))
  convert "$tmp/master.png" -filter Lanczos -resize "${double}x${double}" -strip \
    "png/${size}x${size}@2x.png"
done
(cd png && convert 16x16.png 24x24.png 32x32.png 48x48.png 256x256.png ../icon.ico)
# ICNS: the header, then one PNG entry per type (type, length with its header, PNG bytes).
python3 - <<'PY'
import struct
entries = [(b"icp4", "16x16.png"), (b"ic11", "16x16@2x.png"), (b"icp5", "32x32.png"),
           (b"ic12", "32x32@2x.png"), (b"ic07", "128x128.png"), (b"ic13", "128x128@2x.png"),
           (b"ic08", "256x256.png"), (b"ic14", "256x256@2x.png"), (b"ic09", "512x512.png"),
           (b"ic10", "512x512@2x.png")]
body = b""
for kind, name in entries:
    data = open("png/" + name, "rb").read()
    body += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
