#!/usr/bin/env bash
# Builds the VPN process's OpenSSL from Debian's pinned source package, with the FIPS provider:
#   openssl.sh WORK OUT
# OUT gets include/, lib/libssl.a and lib/libcrypto.a, bin/openssl (linked statically), fips.so,
# fipsmodule.cnf from `openssl fipsinstall`, the key of its inputs (inputs.sha256) and the stamp
# openssl.done.
source "$(dirname "$0")/lib.sh"

# Debian 12's openssl source package: the newest upload whose source the registry serves (the
# later security uploads come as binary packages only).
OPENSSL_DEBIAN_VERSION=3.0.20-1~deb12u2
OPENSSL_ORIG=openssl_3.0.20.orig.tar.gz
OPENSSL_ORIG_SHA256=c80a01dfc70ece4dc21168932c37739042d404d46ccc81a5986dd75314ecda6f
OPENSSL_DSC_SHA256=a614474a2773c23b10c0d65f4eccbcf93fdac4749afb7c26d76e1b0340154d3d
# Compiled-in default paths; the bundle always runs with OPENSSL_CONF and OPENSSL_MODULES set.
OPENSSL_PREFIX=/opt/ozta-openssl

key=$(inputs_key "$0" "$(dirname "$0")/lib.sh")
if kept "$2" "$key" openssl.done OpenSSL; then exit 0; fi
start_build openssl "$OPENSSL_DEBIAN_VERSION" "$OPENSSL_ORIG" "$OPENSSL_ORIG_SHA256" \
  "$OPENSSL_DSC_SHA256" "$1" "$2"
compiler_wrapper "$work/openssl-bin" "$src=/usr/src/openssl"

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(changelog_epoch "$src")
export PATH="$work/openssl-bin:$PATH" CC=cc LC_ALL=C TZ=UTC
cd "$src"
echo "vpn build: OpenSSL $OPENSSL_DEBIAN_VERSION ($jobs jobs, log in $log)"
run "$log" ./config --prefix="$OPENSSL_PREFIX" --openssldir="$OPENSSL_PREFIX/ssl" --libdir=lib \
  no-shared enable-fips no-tests
run "$log" make -j"$jobs" build_sw
stage=$work/openssl-stage
rm -rf "$stage"
run "$log" make install_sw DESTDIR="$stage"

mkdir -p "$out"
for part in include lib bin; do cp -a "$stage$OPENSSL_PREFIX/$part" "$out/"; done
cp providers/fips.so "$out/fips.so"
# The module's checksum file; the same module always gives the same file.
run "$log" env OPENSSL_CONF=/dev/null "$out/bin/openssl" fipsinstall -module "$out/fips.so" \
  -provider_name fips -out "$out/fipsmodule.cnf"
echo "$key" >"$out/inputs.sha256"
touch "$out/openssl.done"
