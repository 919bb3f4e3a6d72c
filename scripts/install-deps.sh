#!/usr/bin/env bash
# Installs everything the build, the tests and the run command need on a fresh Debian 12 machine.
set -euo pipefail
# Set by a caller that has just run this script, so one run installs once.
if [ "${WM_DEPS_INSTALLED:-}" = 1 ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
# The VPN process is built from Debian's source packages: source entries beside the binary ones.
if ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  fi
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list; then
    sed -nE 's/^deb /deb-src /p' /etc/apt/sources.list |
      $SUDO tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  fi
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  protobuf-compiler libprotobuf-dev libgrpc++-dev protobuf-compiler-grpc \
  nlohmann-json3-dev libfmt-dev libmnl-dev libexpected-dev \
  googletest libgtest-dev libgmock-dev \
  clang clang-format libclang-rt-14-dev \
  iproute2 iputils-ping jq util-linux procps systemd \
  uuid-dev sudo \
  python3 python3-grpcio python3-protobuf python3-pytest python3-cryptography \
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libbrotli-dev \
  xvfb xauth xdotool x11-utils dbus dbus-x11 at-spi2-core python3-dbus python3-dbusmock \
  imagemagick chromium tesseract-ocr \
  libicu-dev libssl-dev libxml2-dev libsqlite3-dev openssl lsof strace binutils \
  dpkg-dev libcap-ng-dev openvpn libpolkit-gobject-1-dev polkitd desktop-file-utils >/dev/null
