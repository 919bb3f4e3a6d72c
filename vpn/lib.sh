# Shared by the VPN build scripts: the source download with its pin check, the unpacking as
# Debian ships it, and a compiler whose name and output carry no build-tree path.
set -euo pipefail

jobs=${WM_VPN_JOBS:-$(nproc)}

die() {
  echo "vpn build: $*" >&2
  exit 1
}

# check_sha FILE SHA256: the file has the pinned hash.
check_sha() {
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    die "$(basename "$1") has SHA-256 $got, the pin is $2. Stopping: a new upload is a
deliberate pin change in vpn/."
  fi
}

# fetch PACKAGE DEBIAN_VERSION ORIG_TARBALL SHA256 DSC_SHA256 DOWNLOADS: the pinned source package
# into DOWNLOADS (kept, so a rebuild does not download again), its upstream tarball and its .dsc
# checked (dpkg-source checks the rest against the .dsc). Through apt, or, when WM_VPN_SOURCES
# names a folder, copied from the source packages a packager fetched there (an offline build).
fetch() {
  local package=$1 version=$2 orig=$3 sha=$4 dsc_sha=$5 downloads=$6
  local dsc=${package}_${version#*:}.dsc
  mkdir -p "$downloads"
  if [ -n "${WM_VPN_SOURCES:-}" ]; then
    [ -f "$WM_VPN_SOURCES/$dsc" ] || die "no $dsc in WM_VPN_SOURCES ($WM_VPN_SOURCES); fetch it
with: apt-get source --download-only $package=$version"
    check_sha "$WM_VPN_SOURCES/$dsc" "$dsc_sha"
    local file
    for file in "$dsc" $(sed -n '/^Checksums-Sha256:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* //p' \
                             "$WM_VPN_SOURCES/$dsc"); do
      cp "$WM_VPN_SOURCES/$file" "$downloads/" || die "$file (named by $dsc) is missing"
    done
  elif ! (cd "$downloads" && apt-get source --download-only -qq "$package=$version" \
            >"$downloads/$package.fetch.log" 2>&1); then
    cat "$downloads/$package.fetch.log" >&2
    die "apt could not download the source package $package $version (is a deb-src entry set up by
scripts/install-deps.sh, and does Debian still offer this version? An offline build names a folder
of pre-fetched source packages in WM_VPN_SOURCES). A new Debian upload is a deliberate pin change
in vpn/."
  fi
  check_sha "$downloads/$orig" "$sha"
  check_sha "$downloads/$dsc" "$dsc_sha"
}

# unpack PACKAGE DEBIAN_VERSION DOWNLOADS DEST: the tree with Debian's own patch series applied.
unpack() {
  local package=$1 version=$2 downloads=$3 dest=$4
  rm -rf "$dest"
  dpkg-source -x "$downloads/${package}_${version#*:}.dsc" "$dest" >"$dest.unpack.log" 2>&1 ||
    { cat "$dest.unpack.log" >&2; die "dpkg-source could not unpack $package $version"; }
}

# inputs_key FILE...: the key of a build from these files (the scripts carry the pinned versions
# and tarball hashes, the patches are applied, a dependency's key stands for its build) and of
# the compiler that runs.
inputs_key() {
  { sha256sum "$@" | cut -d' ' -f1; gcc --version | head -n 1; } | sha256sum | cut -d' ' -f1
}

# kept OUT KEY STAMP NAME: true when OUT already holds the build of the inputs KEY names (a script
# touched but not changed, as a checkout of another branch and back does, then costs nothing);
# its stamp is renewed.
kept() {
  local out=$1 key=$2 stamp=$3
  [ -f "$out/$stamp" ] && [ "$(cat "$out/inputs.sha256" 2>/dev/null)" = "$key" ] || return 1
  echo "vpn build: $4 kept, its inputs are unchanged ($out)"
  touch "$out/$stamp"
}

# start_build PACKAGE DEBIAN_VERSION ORIG_TARBALL SHA256 DSC_SHA256 WORK OUT: sets work, out
# (emptied), log and src, the source package fetched into WORK and unpacked into src.
start_build() {
  local package=$1 version=$2
  work=$(realpath -m "$6")
  out=$(realpath -m "$7")
  mkdir -p "$work"
  rm -rf "$out"
  log=$work/$package.log
  : >"$log"
  fetch "$package" "$version" "$3" "$4" "$5" "$work/downloads"
  src=$work/$package-src
  unpack "$package" "$version" "$work/downloads" "$src"
}

# changelog_epoch TREE: the date of the package's last Debian upload, for SOURCE_DATE_EPOCH.
changelog_epoch() {
  dpkg-parsechangelog -l "$1/debian/changelog" -STimestamp
}

# compiler_wrapper DIR FROM=TO...: DIR/cc runs gcc with each FROM mapped to TO in file names and
# debug information. Builds call it "cc", so no path reaches a recorded command line.
compiler_wrapper() {
  local dir=$1
  shift
  mkdir -p "$dir"
  {
    echo '#!/bin/sh'
    printf 'exec gcc'
    local map
    for map in "$@"; do printf ' %q' "-ffile-prefix-map=$map"; done
    echo ' "$@"'
  } >"$dir/cc"
  chmod 755 "$dir/cc"
}

# run LOG COMMAND...: the command's output goes to LOG, shown only when it fails.
run() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $* (whole output in $log)"
  fi
}
