"""Window shell benchmark: the demo window and the main window program against a bare WebKitGTK
window showing a blank page. First paint (from start until two animation frames of the page ran;
for the main window, until its page logged its first route, which React does once the first
render is on screen) and total resident memory of the program and its WebKit processes, as
ratios measured side by side in one run.
  window_shell.py <build dir> [rounds]     (under tests/desktop_session.sh)"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from proc_memory import tree_rss_kib


def reported_paint(proc):
    for line in proc.stdout:
        if line.startswith("REPORT ") and '"name":"painted"' in line:
            return True
    return False


def main_window_paint(home):
    log = os.path.join(home, "Library/Logs/Wendmere Client/com.zarn.wendmereclient-ui",
                       "wendmere-client-ui_rCURRENT.json")

    def ready(proc):
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                with open(log) as f:
                    if any(json.loads(line)["message"].startswith("[JS] Location changed to:")
                           for line in f if line.strip()):
                        return True
            except (OSError, ValueError):
                pass
            time.sleep(0.01)
        return False
    return ready


def measure(argv, env, ready):
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            text=True)
    try:
        if not ready(proc):
            raise RuntimeError(f"{argv[0]} did not paint (exit status {proc.poll()})")
        painted = time.monotonic() - start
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
        "demo": [os.path.join(build, "window-shell/demo/window_shell_demo")],
        "main": [os.path.join(build, "main-window/wendmere-client-ui")],
        "bare": [os.path.join(build, "bench/bare_webview")],
    }
    results = {name: [] for name in programs}
    for _ in range(rounds):
        # Alternating, so drift in the machine's load hits all alike.
        for name, argv in programs.items():
            if name == "main":
                # A fresh home each time: its log starts empty.
                with tempfile.TemporaryDirectory() as home:
                    results[name].append(measure(argv, dict(env, HOME=home),
                                                 main_window_paint(home)))
            else:
                results[name].append(measure(argv, env, reported_paint))
    paint = {n: statistics.median(r[0] for r in rs) for n, rs in results.items()}
    rss = {n: statistics.median(r[1] for r in rs) for n, rs in results.items()}
    for name, label in (("demo", "demo window"), ("main", "main window")):
        print(f"first paint: {label} {paint[name]:.0f} ms, bare WebKitGTK window "
              f"{paint['bare']:.0f} ms, ratio {paint[name] / paint['bare']:.2f}x "
              f"(median of {rounds})")
        print(f"resident memory of all processes: {label} {rss[name]:.1f} MiB, bare WebKitGTK "
              f"window {rss['bare']:.1f} MiB, ratio {rss[name] / rss['bare']:.2f}x")


if __name__ == "__main__":
    main()
