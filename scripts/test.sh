#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test: once in a plain build (GCC) and
# once under AddressSanitizer + UndefinedBehaviorSanitizer (clang).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Line tables are debug information enough for a failing test's backtrace, and the sanitizers
# want -O1: together they halve the build of these two trees on a small machine.
flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
bash scripts/build.sh build "${flags[@]}"
# The sanitized tree is clang's: one build checks that compiler on all our code, tests included,
# so the deliverables need no second Release build with it.
CC=clang CXX=clang++ bash scripts/build.sh build-asan -DWM_SANITIZE=ON "${flags[@]//-O2/-O1}"
jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
