#!/usr/bin/env bash
# Builds a Release tree and runs every benchmark against the real daemon in private namespaces.
#   bench/run.sh [build dir]        (as root; default build-bench-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench-release}
# The benchmarks are built with the tests and the development tools they use.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DWM_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target vosk-qmx-plugin-network-manager routes_rate \
  add_route_parts store_restore daemon_memory empty_grpc_server window_shell_demo \
  wendmere-client-ui bare_webview key_coffer_bench standin-scutil standin-route

daemon=$dir/network-manager/vosk-qmx-plugin-network-manager
ns=$root/tests/nsrun.sh
# Each run gets fresh namespaces: no routes, sockets or logs carry over.
"$ns" "$dir/bench/routes_rate" "$daemon" 5
"$ns" "$dir/bench/add_route_parts" "$daemon" 5
"$ns" "$dir/bench/store_restore" 10000
"$ns" "$dir/bench/daemon_memory" "$daemon" "$dir/bench/empty_grpc_server" 10000
"$ns" "$dir/bench/key_coffer_bench"
# The window shell on a virtual display with a private session bus.
"$ns" "$root/tests/desktop_session.sh" /usr/bin/python3 "$root/bench/window_shell.py" "$dir" 5
