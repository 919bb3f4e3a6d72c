#!/usr/bin/env bash
# Runs a command as root in private network and mount namespaces: tmpfs over /var/log, /Library,
# /Applications and /run, loopback up. The built-in paths and real kernel routes are used; the
# host's are not. Nothing is created on the host: when it lacks /Library or /Applications to mount
# over, the command runs in a root of the namespace's own (a tmpfs holding the host's top-level
# folders, bound in, and the missing folders empty). Exits 77 (skipped) when not root.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "nsrun: needs root for namespaces; skipping" >&2
  exit 77
fi
exec unshare --net --mount --fork --propagation private -- bash -c '
  set -e
  root=
  if [ ! -d /Library ] || [ ! -d /Applications ]; then
    # /var/log is covered in the namespace anyway, so its tmpfs is the new root.
    root=/var/log
    mount -t tmpfs -o mode=0755 nsrun-root "$root"
    # /var first, while the new root under /var/log is still empty.
    for entry in /var $(ls -d /* | grep -vx /var) ; do
      if [ -L "$entry" ]; then
        cp -P "$entry" "$root$entry"
      elif [ -d "$entry" ]; then
        mkdir "$root$entry"
        mount --rbind "$entry" "$root$entry"
      elif [ -e "$entry" ]; then
        touch "$root$entry"
        mount --bind "$entry" "$root$entry"
      fi
    done
    mkdir -p "$root/Library" "$root/Applications"
  fi
  mount -t tmpfs tmpfs "$root/var/log"
  mount -t tmpfs tmpfs "$root/Library"
  mount -t tmpfs tmpfs "$root/Applications"
  mount -t tmpfs tmpfs "$root/run"
  mkdir -p "$root/Library/Application Support/Wendmere Client/User"
  ip link set lo up
  if [ -n "$root" ]; then
    exec chroot "$root" /bin/bash -c "cd \"\$1\" && shift && exec \"\$@\"" nsrun "$PWD" "$@"
  fi
  exec "$@"' nsrun "$@"
