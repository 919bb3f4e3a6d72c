#!/usr/bin/env bash
# Signs the VPN process's two programs in their bundle folder, the configuration files and the
# module they load sealed as their resources; the build and the install both sign this way:
#   sign-bundle.sh OPENVPN_DIR WM_CODESIGN [SIGNER OPTIONS...]
set -euo pipefail
dir=$1
codesign=$2
shift 2
sealed=(--resource openssl.cnf --resource fipsmodule.cnf --resource fips.so)
"$codesign" "$@" --identifier ozta-openvpn "${sealed[@]}" "$dir/ozta-openvpn"
"$codesign" "$@" --identifier openssl "${sealed[@]}" "$dir/openssl"
