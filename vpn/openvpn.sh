#!/usr/bin/env bash
# Builds the VPN process ozta-openvpn from Debian's pinned openvpn source package, with the
# patches in patches/ on top of Debian's own and OpenSSL from openssl.sh linked statically:
#   openvpn.sh WORK OPENSSL_OUT OUT
# OUT gets ozta-openvpn, the key of its inputs (inputs.sha256) and the stamp openvpn.done.
source "$(dirname "$0")/lib.sh"

# Debian 12's openvpn source package: the newest upload whose source the registry serves.
OPENVPN_DEBIAN_VERSION=2.6.14-0+deb12u2
OPENVPN_ORIG=openvpn_2.6.14.orig.tar.gz
OPENVPN_ORIG_SHA256=9eb6a6618352f9e7b771a9d38ae1631b5edfeed6d40233e243e602ddf2195e7a
OPENVPN_DSC_SHA256=040bba014900f3ff5417c9e049a57b5d36a7e969d2f47933a9b1728e804c76a0

patches=$(realpath "$(dirname "$0")/patches")
openssl=$(realpath "$2")
[ -f "$openssl/openssl.done" ] || die "no OpenSSL build in $openssl"
key=$(inputs_key "$0" "$(dirname "$0")/lib.sh" "$patches"/*.patch "$openssl/inputs.sha256")
if kept "$3" "$key" openvpn.done ozta-openvpn; then exit 0; fi
start_build openvpn "$OPENVPN_DEBIAN_VERSION" "$OPENVPN_ORIG" "$OPENVPN_ORIG_SHA256" \
  "$OPENVPN_DSC_SHA256" "$1" "$3"
for patch in "$patches"/*.patch; do
  patch -d "$src" -p1 -N --fuzz=0 --no-backup-if-mismatch <"$patch" >>"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; die "$(basename "$patch") does not apply to $OPENVPN_DEBIAN_VERSION"; }
done
compiler_wrapper "$work/openvpn-bin" "$src=/usr/src/openvpn" "$openssl=/opt/ozta-openssl"

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(changelog_epoch "$src")
export PATH="$work/openvpn-bin:$PATH" CC=cc LC_ALL=C TZ=UTC
cd "$src"
echo "vpn build: OpenVPN $OPENVPN_DEBIAN_VERSION ($jobs jobs, log in $log)"
# OFB/CFB are on by default; configure's own --enable-ofb-cfb would turn them off (it sets a
# variable the build does not read).
run "$log" ./configure \
  --enable-management --enable-port-share --enable-fragment --enable-debug \
  --disable-lzo --disable-lz4 --disable-comp-stub --disable-dco --disable-pkcs11 \
  --disable-plugins --disable-plugin-auth-pam --disable-plugin-down-root --disable-async-push \
  --disable-x509-alt-username --disable-systemd --disable-selinux --disable-iproute2 \
  --disable-small --disable-unit-tests --enable-static \
  --with-crypto-library=openssl --with-openssl-engine=auto --with-mem-check=no \
  OPENSSL_CFLAGS="-I$openssl/include" \
  OPENSSL_LIBS="$openssl/lib/libssl.a $openssl/lib/libcrypto.a -ldl -pthread" \
  CFLAGS="-O2 -g -fstack-protector-strong -Wformat -Werror=format-security" \
  CPPFLAGS="-D_FORTIFY_SOURCE=2" LDFLAGS="-Wl,-z,relro -Wl,-z,now"
run "$log" make -j"$jobs"

mkdir -p "$out"
cp src/openvpn/openvpn "$out/ozta-openvpn"
strip --strip-debug "$out/ozta-openvpn"
echo "$key" >"$out/inputs.sha256"
touch "$out/openvpn.done"
