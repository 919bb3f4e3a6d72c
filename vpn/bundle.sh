#!/usr/bin/env bash
# Lays out the VPN process's part of the application bundle and signs it:
#   bundle.sh OPENSSL_OUT OPENVPN_OUT WM_CODESIGN BUNDLE
# BUNDLE/Contents/Resources/openvpn gets ozta-openvpn, the openssl tool, fips.so, fipsmodule.cnf
# and an openssl.cnf that activates the base and FIPS providers only; both programs are signed
# with the configuration files and the module sealed as their resources.
source "$(dirname "$0")/lib.sh"

openssl=$(realpath "$1")
openvpn=$(realpath "$2")
codesign=$(realpath "$3")
dir=$(realpath -m "$4")/Contents/Resources/openvpn
rm -rf "$dir"
mkdir -p "$dir"
cp "$openvpn/ozta-openvpn" "$openssl/bin/openssl" "$openssl/fips.so" "$openssl/fipsmodule.cnf" \
  "$dir/"
# The module section is copied in rather than included: a relative .include is looked up from
# the working directory, and the bundle can be anywhere.
{
  cat <<'CNF'
# Providers of the VPN process and its openssl tool: base and the FIPS module, nothing else.
config_diagnostics = 1
openssl_conf = openssl_init

[openssl_init]
providers = provider_sect
alg_section = algorithm_sect

[provider_sect]
base = base_sect
fips = fips_sect

[base_sect]
activate = 1

[algorithm_sect]
default_properties = fips=yes

CNF
  sed -n '/^\[fips_sect\]/,$p' "$openssl/fipsmodule.cnf"
} >"$dir/openssl.cnf"
grep -q '^\[fips_sect\]' "$dir/openssl.cnf" || die "no [fips_sect] in $openssl/fipsmodule.cnf"
chmod 644 "$dir"/*.cnf "$dir/fips.so"
chmod 755 "$dir/ozta-openvpn" "$dir/openssl"
bash "$(dirname "$0")/sign-bundle.sh" "$dir" "$codesign"
