#!/usr/bin/env bash
# Builds ozta-openvpn again in a fresh folder against the same OpenSSL and compares its SHA-256
# with the first build's:
#   check-reproducible.sh WORK OPENSSL_OUT FIRST_BUILD [SOURCES WM_CODESIGN]
# With SOURCES the second build is an offline one, from the source packages there with apt's
# sources and lists hidden (run it in a private mount and network namespace, tests/nsrun.sh), and
# its bundle folder is laid out and signed with WM_CODESIGN.
set -euo pipefail
work=$1 openssl=$2 first=$3 sources=${4:-} codesign=${5:-}
rm -rf "$work"
if [ -n "$sources" ]; then
  mount -t tmpfs tmpfs /etc/apt
  mount -t tmpfs tmpfs /var/lib/apt/lists
  if apt-get source --download-only -qq openvpn >/dev/null 2>&1; then
    echo "apt still finds source packages" >&2
    exit 1
  fi
  export WM_VPN_SOURCES=$sources
fi
bash "$(dirname "$0")/openvpn.sh" "$work/build" "$openssl" "$work/out"
a=$(sha256sum <"$first" | cut -d' ' -f1)
b=$(sha256sum <"$work/out/ozta-openvpn" | cut -d' ' -f1)
echo "first build:  $a"
echo "second build: $b"
[ "$a" = "$b" ] || { echo "ozta-openvpn differs between two builds" >&2; exit 1; }
if [ -n "$sources" ]; then
  bash "$(dirname "$0")/bundle.sh" "$openssl" "$work/out" "$codesign" "$work/bundle"
  for program in ozta-openvpn openssl; do
    [ -f "$work/bundle/Contents/Resources/openvpn/$program.sig" ] ||
      { echo "the offline bundle lacks $program.sig" >&2; exit 1; }
  done
  echo "offline build: bundle laid out and signed"
fi
rm -rf "$work"
