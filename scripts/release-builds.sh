#!/usr/bin/env bash
# Configures and builds the deliverables in Release, as a package build does (no tests or
# development tools), once with GCC and once with clang, warnings as errors:
#   scripts/release-builds.sh [build dir prefix, default build-release] [test tree, default build]
#                             [compilers, default "gcc clang"]
# CI names gcc alone: its sanitized test tree is built with clang, which covers that compiler.
# The GCC build keeps the default options, the VPN process included; it starts from the test
# tree's VPN build output, which its scripts keep when their inputs are the same, so it costs no
# second OpenSSL and OpenVPN build. It is then installed as a package into a stage, with a
# throwaway signing identity and its root as the trust anchor: no staged file may name the source
# or build folder, and tests/test_package.py runs the staged helper programs (with the test
# tree's supervisor stand-in, as root). The clang build leaves the VPN process out: its scripts
# build it with gcc whatever the tree's compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-build-release}
test_tree=${2:-build}
for cc in ${3:-gcc clang}; do
  case $cc in
    gcc) cxx=g++ ;;
    clang) cxx=clang++ ;;
    *) echo "unknown compiler $cc (gcc or clang)" >&2; exit 2 ;;
  esac
  dir=$prefix-$cc
  options=()
  if [ "$cc" = gcc ]; then
    if [ -d "$test_tree/vpn/openvpn" ]; then
      mkdir -p "$dir/vpn"
      for part in openssl openvpn; do
        rm -rf "${dir:?}/vpn/$part"
        cp -a "$test_tree/vpn/$part" "$dir/vpn/"
      done
    fi
    identity=$dir-identity
    [ -f "$identity/root.pem" ] || bash tools/wm-codesign/make-identity.sh "$identity" >/dev/null
    options+=(-DCMAKE_INSTALL_PREFIX=/usr "-DWM_CODESIGN_ANCHOR_FILE=$PWD/$identity/root.pem")
  else
    options+=(-DWM_VPN=OFF)
  fi
  echo "release build with $cc in $dir ${options[*]}"
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DWM_WARNINGS_AS_ERRORS=ON "${options[@]}" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
  if [ "$cc" = gcc ]; then
    stage=$dir-stage
    rm -rf "$stage"
    DESTDIR=$PWD/$stage WM_CODESIGN_KEY=$identity/leaf.key WM_CODESIGN_CERT=$identity/leaf.pem \
      WM_CODESIGN_CHAIN=$identity/intermediate.pem cmake --install "$dir" >/dev/null
    app="$stage/Applications/Zarn Client/Zarn Client.app/Contents/MacOS/OZTAHelperTool"
    anchor=$(grep -m1 '^WM_CODESIGN_ANCHOR:' "$dir/CMakeCache.txt" | cut -d= -f2-)
    [ -f "$app.sig" ] || { echo "the staged helper app is not signed" >&2; exit 1; }
    cmp "$identity/root.pem" "$stage$anchor" || { echo "no trust anchor at $anchor" >&2; exit 1; }
    if grep -rlF "$PWD" "$stage"; then
      echo "staged files above name the source or build folder $PWD" >&2
      exit 1
    fi
    echo "package stage $stage: signed, trust anchor at $anchor, no build folder named"
    if [ -x "$test_tree/tools/launchd-standin/wm-launchd" ]; then
      status=0
      WM_BUILD_DIR=$PWD/$test_tree PYTHONPATH=$PWD/$test_tree/python WM_PACKAGE_BUILD=$PWD/$dir \
        WM_PACKAGE_STAGE=$PWD/$stage WM_PACKAGE_IDENTITY=$PWD/$identity \
        tests/nsrun.sh /usr/bin/python3 -m pytest -q -p no:cacheprovider \
        "--basetemp=$PWD/$dir-pytest" tests/test_package.py || status=$?
      [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"
    fi
  fi
done
