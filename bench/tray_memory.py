"""Tray benchmark: the tray agent's idle memory against a bare status item with the same menu.
Both run under the same session with the status bar's watcher stand-in (and the notification
server and file manager the tray asks for); the tray also has the stand-in shell's per-user side,
so it reaches its steady state with its stream open. After a few idle seconds the resident memory
of the program and every process it started is counted.
  tray_memory.py <build dir> [rounds] [idle seconds]     (under tests/desktop_session.sh)"""
import os
import pathlib
import statistics
import sys
import tempfile
import time

from proc_memory import rss_by_process

build = os.path.abspath(sys.argv[1])
os.environ["WM_BUILD_DIR"] = build
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from conftest import Process, wait_for  # noqa: E402
from desktop_env import UserShell  # noqa: E402
from test_tray import Desktop, Tray  # noqa: E402


class Spawner:
    """Processes started for one measurement, stopped together."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []

    def __call__(self, args, name="proc", env=None, preexec_fn=None):
        p = Process(args, str(self.folder / f"{name}.log"), env=env, preexec_fn=preexec_fn)
        self.started.append(p)
        return p

    def stop(self):
        for p in reversed(self.started):
            p.stop()


def registered(desktop):
    return "RegisterStatusNotifierItem " in desktop.watcher.calls()


def measure(start, idle):
    """Starts a program with start(spawn, folder, desktop), which returns its process once the
    program is in its steady state; idles, then counts."""
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        spawn = Spawner(folder)
        desktop = Desktop(folder)
        try:
            proc = start(spawn, folder, desktop)
            wait_for(lambda: registered(desktop), what="status item registration")
            time.sleep(idle)
            if proc.poll() is not None:
                raise RuntimeError(f"{proc.args[0]} ended (exit status {proc.returncode})")
            return {name: kib / 1024 for name, kib in rss_by_process(proc.pid).items()}
        finally:
            spawn.stop()
            desktop.stop()


def tray(spawn, folder, desktop):
    UserShell(spawn, folder)
    home = folder / "home"
    home.mkdir()
    agent = Tray(spawn, home, desktop, program=os.path.join(build, "tray", "wendmere-client-tray"))
    agent.wait_open()
    return agent.proc.proc


def bare(spawn, folder, desktop):
    p = spawn([os.path.join(build, "bench", "bare_status_item")], name="bare")
    wait_for(lambda: "REPORT " in p.output() or p.proc.poll() is not None, what="bare item")
    return p.proc


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    results = {"tray": [], "bare": []}
    for _ in range(rounds):
        # Alternating, so drift in the machine's load hits both alike.
        results["tray"].append(measure(tray, idle))
        results["bare"].append(measure(bare, idle))
    rss = {n: statistics.median(sum(m.values()) for m in r) for n, r in results.items()}
    print(f"idle resident memory of all processes: tray agent {rss['tray']:.1f} MiB, bare status "
          f"item {rss['bare']:.1f} MiB, ratio {rss['tray'] / rss['bare']:.2f}x "
          f"(median of {rounds}, after {idle:g} s idle)")
    names = sorted({n for m in results["tray"] for n in m})
    print("  the tray agent's processes: " + ", ".join(
        f"{n} {statistics.median(m.get(n, 0) for m in results['tray']):.1f} MiB" for n in names))


if __name__ == "__main__":
    main()
