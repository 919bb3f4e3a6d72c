#!/usr/bin/env bash
# Runs a command on its own virtual display (Xvfb) with a private D-Bus session bus, as a person's
# desktop session would give it. Xvfb picks a free display itself, so runs can overlap.
#   desktop_session.sh <command> [args...]
set -euo pipefail
tmp=$(mktemp -d)
# -noreset: by default the server resets when its last client goes, and a client connecting
# during that reset waits for its set-up reply for ever (a test's next program hung in
# xcb_connect, its set-up bytes unread, while the server sat idle).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 200); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$tmp/display" ] || { echo "desktop_session: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
# No accessibility bus: its start-up has held a program's first window past every time-out, and
# nothing here reads the accessibility tree. An address nobody listens on fails at once.
export NO_AT_BRIDGE=1
export AT_SPI_BUS_ADDRESS="unix:path=$tmp/no-accessibility-bus"
dbus-run-session -- "$@"
