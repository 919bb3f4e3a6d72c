#!/usr/bin/env bash
# Gives a new build tree the VPN process's OpenSSL and OpenVPN build outputs of another tree:
#   scripts/reuse-vpn-build.sh FROM_TREE TO_TREE
# Their scripts build with gcc whatever the tree's compiler and flags, and keep an output whose
# inputs key matches, so the second tree costs no second build. Nothing happens when FROM_TREE
# has none.
set -euo pipefail
from=$1
to=$2
[ -d "$from/vpn/openvpn" ] || exit 0
mkdir -p "$to/vpn"
for part in openssl openvpn; do
  rm -rf "${to:?}/vpn/$part"
  cp -a "$from/vpn/$part" "$to/vpn/"
done
