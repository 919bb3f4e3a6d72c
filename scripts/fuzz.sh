#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan + UBSan, all code coverage-instrumented) in its
# own tree and runs each for a bounded time; fails if any target crashes, leaks or hangs.
#   scripts/fuzz.sh [seconds per target, default 60] [build dir, default build-fuzz] [filter]
# The filter (an extended regular expression) picks the targets by name; JOBS bounds the build
# (default: every core).
# Corpora stay in <build dir>/fuzz-corpus/<target>/ and grow from run to run; inputs that fail
# are written to <build dir>/fuzz-artifacts/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
dir=${2:-$root/build-fuzz}
filter=${3:-}
jobs=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWM_FUZZ=ON -DWM_SANITIZE=ON -DWM_WARNINGS_AS_ERRORS=ON -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
mapfile -t targets < <(ninja -C "$dir" -t targets all |
  sed -n 's/^\([A-Za-z0-9_]*_fuzz\): phony$/\1/p' | grep -v '^cmake_' |
  { grep -E -- "${filter:-.}" || true; } | sort)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets found${filter:+ matching $filter}" >&2
  exit 1
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

# A few valid inputs, so that the runs start inside the formats rather than at random bytes.
seed() {
  local corpus=$1 target=$2 n=0 text format=%s
  case $target in
    strict_json_fuzz) set -- '{"a":"x","b":7}' '[1,2.5,null,true,"\u00e9"]' ;;
    route_table_fuzz)
      set -- '[{"destination":"10.0.0.0","prefix":8,"gateway":"10.0.0.1","ifindex":2}]' \
        '[["fe80::",64,null,7],{"destination":"::","prefix":0,"gateway":null,"ifindex":null}]' ;;
    route_owner_fuzz)
      set -- '{"10.1.0.0":{"destination":"10.1.0.0","netmask":16,"device":"eth0","gateway":"","caller_id":"app"}}' \
        '{"destination":"::1","netmask":128,"device":"lo","gateway":"::","caller_id":"x"}' ;;
    route_request_fuzz)
      set -- '{"destination_cidr":"10.0.0.0/8","interface_name":"eth0","gateway":"10.0.0.1","caller_id":"a"}' \
        '{"destination_cidr":"10.0.0.0/8","interface_name":"","caller_id":null}' '["::/0","lo","::1"]' ;;
    routes_fuzz) set -- '10.0.0.0/8' ' 2001:db8::/32 ' ;;
    page_command_fuzz)
      set -- '{"cmd":"echo","args":{"text":"x"}}' '{"cmd":"wm|open_link","args":{"url":"https://a.b"}}' \
        '{"cmd":"wm|window_create","args":{"label":"n","options":{"url":"#/N","width":850}}}' ;;
    link_scope_fuzz) set -- 'https://sign.in/x?a=1' 'mailto:a@b.c' 'tel:5551234' 'javascript:x' ;;
    validation_fuzz) set -- $'/run/shell/client.ovpn\n1700000000.5\n' $'/run/shell/a\n 1e10' ;;
    config_fuzz)
      set -- $'client\ndev tun\nremote a 1194\n<ca>\nMIIB\n</ca>\npull-filter ignore "route"\n' \
        $'# x\n--remote \'b\' 1\n<key>\nx\n  </key> \nauth-user-pass\n' ;;
    locale_group_fuzz)
      set -- '{"UI":{"A":{"B":"x"}},"Tray":{"CONNECTED_STATUS":"Status: Connected"},"Uninstaller":{}}' \
        'pt-BR' ;;
    user_dirs_fuzz)
      set -- $'# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_MUSIC_DIR="$HOME"\n' \
        $'  XDG_DESKTOP_DIR = "/srv/a\\"b//"\n' ;;
    tray_notification_payload_fuzz)
      set -- '{"title":"T","body":"B","extra":[1,{"x":null}]}' '["T","B"]' ;;
    # Contract messages in their wire form, written as escapes.
    ui_response_fuzz | tray_shell_response_fuzz)
      format=%b
      set -- '\x0a\x04\x0a\x02\x08\x01' '\x0a\x04\x0a\x02\x08\x02' '2\x06\x0a\x01T\x12\x01B' \
        '\x1a\x19\x08\x01\x12\x15/home/u/Desktop/a.zip' '\x1a\x00' ;;
    tray_broker_message_fuzz)
      format=%b
      set -- '"?\x0a\x0e\x0a\x031.0\x1a\x04id-1"\x01o\x12-\x0a\x031.0\x12\x0cNOTIFICATION"\x18{"title":"T","body":"B"}' \
        '"0\x0a\x0e\x0a\x031.0\x1a\x04id-1"\x01o\x12\x1e\x0a\x031.0\x12\x0cNOTIFICATION"\x09["T","B"]' \
        '".\x0a\x0e\x0a\x031.0\x1a\x04id-1"\x01o\x12\x1c\x0a\x031.0\x12\x11ADD_ROUTE_REQUEST"\x02{}' ;;
    job_plist_fuzz)
      cp "$root/helper/daemon/Launchd.plist" "$corpus/seed-plist"
      return 0 ;;
    *) return 0 ;;
  esac
  for text in "$@"; do
    n=$((n + 1))
    printf "$format" "$text" >"$corpus/seed-$n"
  done
}

failed=()
for target in "${targets[@]}"; do
  exe=$(find "$dir" -type f -name "$target" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "fuzz: $target was not built" >&2
    failed+=("$target")
    continue
  fi
  corpus=$dir/fuzz-corpus/$target
  artifacts=$dir/fuzz-artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  [ -n "$(ls -A "$corpus")" ] || seed "$corpus" "$target"
  echo "fuzz: $target for ${seconds}s"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$dir/fuzz-$target.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$dir/fuzz-$target.log" | tr '\n' ' '
    echo
  else
    echo "fuzz: $target FAILED; see $dir/fuzz-$target.log and $artifacts/" >&2
    tail -n 30 "$dir/fuzz-$target.log" >&2
    failed+=("$target")
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a failure"
