#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs the network manager plugin with the
# stand-in shell, then the privileged helper daemon, inside private namespaces (the host's routes
# are never touched).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
exec tests/nsrun.sh bash scripts/demo.sh build
