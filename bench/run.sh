#!/usr/bin/env bash
# Builds a Release tree and runs every benchmark against the real daemon in private namespaces.
#   bench/run.sh [build dir]        (as root; default build-bench-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench-release}
# The VPN process's bundle: the one in WM_VPN_BUNDLE, else the tree builds its own (minutes, once).
if [ -n "${WM_VPN_BUNDLE:-}" ]; then
  vpn=OFF bundle=$WM_VPN_BUNDLE bundle_target=
else
  vpn=ON bundle=$dir/vpn/bundle bundle_target=vpn_bundle
fi
# The benchmarks are built with the tests and the development tools they use.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DWM_WARNINGS_AS_ERRORS=ON -DWM_VPN=$vpn >/dev/null
cmake --build "$dir" -j "$(nproc)" --target vosk-qmx-plugin-network-manager routes_rate \
  add_route_parts add_route_scale store_restore daemon_memory empty_grpc_server window_shell_demo \
  wendmere-client-ui bare_webview key_coffer_bench standin-scutil standin-route \
  wendmere-client-tray bare_status_item standin-shell com.halvorzarn.ozta.helper OZTAHelperTool \
  helper-request wm-codesign wm-launchd launchctl $bundle_target

daemon=$dir/network-manager/vosk-qmx-plugin-network-manager
ns=$root/tests/nsrun.sh
# Each run gets fresh namespaces: no routes, sockets or logs carry over.
"$ns" "$dir/bench/routes_rate" "$daemon" 5
"$ns" "$dir/bench/add_route_parts" "$daemon" 5
"$ns" "$dir/bench/add_route_scale" "$daemon" 1000 10000
"$ns" "$dir/bench/store_restore" 10000
"$ns" "$dir/bench/daemon_memory" "$daemon" "$dir/bench/empty_grpc_server" 10000
"$ns" "$dir/bench/key_coffer_bench"
# The window shell and the tray agent on a virtual display with a private session bus.
"$ns" "$root/tests/desktop_session.sh" /usr/bin/python3 "$root/bench/window_shell.py" "$dir" 5
"$ns" "$root/tests/desktop_session.sh" /usr/bin/python3 "$root/bench/tray_memory.py" "$dir" 3
# The helper daemon under the supervisor stand-in, with a VPN peer in a namespace of its own.
"$ns" /usr/bin/python3 "$root/bench/vpn_start.py" "$dir" "$bundle" 5
