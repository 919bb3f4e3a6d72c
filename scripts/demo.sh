#!/usr/bin/env bash
# The scenario of the run command; runs inside the namespaces that tests/nsrun.sh makes.
set -euo pipefail
build=${1:-build}
echo "Nothing to run yet: the plugin daemon is not built in this revision."
ls "$build"
