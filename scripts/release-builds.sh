#!/usr/bin/env bash
# Configures and builds the deliverables in Release, as a package build does (no tests or
# development tools), once with GCC and once with clang, warnings as errors:
#   scripts/release-builds.sh [build dir prefix, default build-release]
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-build-release}
for compiler in gcc:g++ clang:clang++; do
  cc=${compiler%%:*}
  cxx=${compiler##*:}
  dir=$prefix-$cc
  echo "release build with $cc in $dir"
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DWM_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$dir" -j "$(nproc)"
done
