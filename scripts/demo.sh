#!/usr/bin/env bash
# The run command's scenario; runs inside the namespaces that tests/nsrun.sh makes, on a virtual
# display with a private session bus.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/.."
export WM_BUILD_DIR=$build PYTHONPATH=$build/python WM_VPN_BUNDLE=$build/vpn/bundle
exec tests/desktop_session.sh /usr/bin/python3 scripts/demo.py
