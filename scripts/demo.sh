#!/usr/bin/env bash
# The run command's scenario; runs inside the namespaces that tests/nsrun.sh makes.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/.."
WM_BUILD_DIR=$build PYTHONPATH=$build/python exec /usr/bin/python3 scripts/demo.py
