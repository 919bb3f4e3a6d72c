#!/usr/bin/env bash
# Builds a Release tree and runs every benchmark against the real daemon in private namespaces.
#   bench/run.sh [build dir]        (as root; default build-bench-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench-release}
# -O2 as the project's other optimized trees: GCC 12 at -O3 warns falsely (-Wrestrict) in our code.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target vosk-qmx-plugin-network-manager routes_rate \
  store_restore daemon_memory empty_grpc_server window_shell_demo bare_webview

daemon=$dir/network-manager/vosk-qmx-plugin-network-manager
ns=$root/tests/nsrun.sh
# Each run gets fresh namespaces: no routes, sockets or logs carry over.
"$ns" "$dir/bench/routes_rate" "$daemon" 5
"$ns" "$dir/bench/store_restore" 10000
"$ns" "$dir/bench/daemon_memory" "$daemon" "$dir/bench/empty_grpc_server" 10000
# The window shell on a virtual display with a private session bus.
"$ns" "$root/tests/desktop_session.sh" /usr/bin/python3 "$root/bench/window_shell.py" "$dir" 5
