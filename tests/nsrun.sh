#!/usr/bin/env bash
# Runs a command as root in private network and mount namespaces: tmpfs over /var/log and
# /Library, loopback up. The built-in paths and real kernel routes are used; the host's are not.
# Exits 77 (skipped) when not root.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "nsrun: needs root for namespaces; skipping" >&2
  exit 77
fi
# The mount point itself must exist on the host; it stays empty there.
[ -d /Library ] || mkdir -p /Library
exec unshare --net --mount --fork --propagation private -- bash -c '
  set -e
  mount -t tmpfs tmpfs /var/log
  mount -t tmpfs tmpfs /Library
  mkdir -p "/Library/Application Support/Wendmere Client/User"
  ip link set lo up
  exec "$@"' nsrun "$@"
