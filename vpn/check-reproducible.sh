#!/usr/bin/env bash
# Builds ozta-openvpn again in a fresh folder against the same OpenSSL and compares its SHA-256
# with the first build's:
#   check-reproducible.sh WORK OPENSSL_OUT FIRST_BUILD
set -euo pipefail
work=$1 openssl=$2 first=$3
rm -rf "$work"
bash "$(dirname "$0")/openvpn.sh" "$work/build" "$openssl" "$work/out"
a=$(sha256sum <"$first" | cut -d' ' -f1)
b=$(sha256sum <"$work/out/ozta-openvpn" | cut -d' ' -f1)
echo "first build:  $a"
echo "second build: $b"
[ "$a" = "$b" ] || { echo "ozta-openvpn differs between two builds" >&2; exit 1; }
rm -rf "$work"
