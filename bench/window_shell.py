"""Window shell benchmark: the demo window against a bare WebKitGTK window showing a blank page.
First paint (from start until two animation frames of the page ran) and total resident memory
of the program and its WebKit processes, as ratios measured side by side in one run.
  window_shell.py <build dir> [rounds]     (under tests/desktop_session.sh)"""
import os
import statistics
import subprocess
import sys
import time


def tree_rss_kib(pid):
    """VmRSS of a process and all its descendants (the WebKit web and network processes)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rfind(")") + 2:].split()[1])
    tree, grew = {pid}, True
    while grew:
        grew = False
        for child, parent in parents.items():
            if parent in tree and child not in tree:
                tree.add(child)
                grew = True
    total = 0
    for p in tree:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(argv, env):
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            text=True)
    try:
        for line in proc.stdout:
            if line.startswith("REPORT ") and '"name":"painted"' in line:
                painted = time.monotonic() - start
                break
        else:
            raise RuntimeError(f"{argv[0]} ended before its first paint")
        # Settle, then count what every process of the program holds.
        time.sleep(1.5)
        return painted * 1000, tree_rss_kib(proc.pid) / 1024
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1")
    programs = {
        "demo": [os.path.join(build, "desktop-shared/window-shell/demo/window_shell_demo")],
        "bare": [os.path.join(build, "bench/bare_webview")],
    }
    results = {name: [] for name in programs}
    for _ in range(rounds):
        # Alternating, so drift in the machine's load hits both alike.
        for name, argv in programs.items():
            results[name].append(measure(argv, env))
    paint = {n: statistics.median(r[0] for r in rs) for n, rs in results.items()}
    rss = {n: statistics.median(r[1] for r in rs) for n, rs in results.items()}
    print(f"first paint: demo window {paint['demo']:.0f} ms, bare WebKitGTK window "
          f"{paint['bare']:.0f} ms, ratio {paint['demo'] / paint['bare']:.2f}x "
          f"(median of {rounds})")
    print(f"resident memory of all processes: demo window {rss['demo']:.1f} MiB, bare WebKitGTK "
          f"window {rss['bare']:.1f} MiB, ratio {rss['demo'] / rss['bare']:.2f}x")


if __name__ == "__main__":
    main()
