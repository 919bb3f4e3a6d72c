#!/usr/bin/env bash
# Fails when a tracked C++ source does not match the root .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.cc' '*.h' '*.hpp' | xargs -0 clang-format --dry-run --Werror
