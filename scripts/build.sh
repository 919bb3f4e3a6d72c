#!/usr/bin/env bash
# Configures and builds one development tree, with the tests and tools and warnings as errors:
#   scripts/build.sh DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DWM_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
