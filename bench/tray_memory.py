"""Tray benchmark: the tray agent's idle memory against a bare status item with the same menu,
then the about window's first show. Both programs run under the same session with the status
bar's watcher stand-in (and the notification server and file manager the tray asks for), the same
environment and a fresh home each; the tray also has the stand-in shell's per-user side, so it
reaches its steady state with its stream open. After a few idle seconds the resident memory of the
program and every process it started is counted. Then the tray's About item is clicked: the time
until the window shows its page (its pixels read until the page's colours are there), the same
for a second show after a close, a screenshot of the first, and the memory with the page made.
  tray_memory.py <build dir> [rounds] [idle seconds]     (under tests/desktop_session.sh)
The screenshot goes to $WM_BENCH_SHOTS (default /tmp/bench-shots)."""
import os
import pathlib
import statistics
import sys
import tempfile
import time

from proc_memory import rss_by_process

build = os.path.abspath(sys.argv[1])
os.environ["WM_BUILD_DIR"] = build
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                "harness"))

from procs import Process, wait_for  # noqa: E402
from desktop_env import UserShell, gui_env, screenshot, send_delete_window, x_windows  # noqa: E402
from tray_env import EN, Desktop, Tray  # noqa: E402
from x_grab import Display  # noqa: E402

ABOUT = "^About Wendmere Client$"
# The page drawn: its logo and text bring hundreds of colours; the empty window has one or two.
PAGE_COLOURS = 64
SHOTS = os.environ.get("WM_BENCH_SHOTS", "/tmp/bench-shots")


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


def measure(start, idle, then=None):
    """Starts a program with start(spawn, folder, desktop), which returns its process once the
    program is in its steady state; idles, then counts. With `then`, also what then(proc) returns
    while the program still runs."""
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
            memory = {name: kib / 1024 for name, kib in rss_by_process(proc.pid).items()}
            return memory, then(proc) if then else None
        finally:
            spawn.stop()
            desktop.stop()


def session_env(folder):
    """What both programs run with: the tray's test environment and a fresh home."""
    home = folder / "home"
    home.mkdir()
    return gui_env(HOME=str(home), LANG="en_US.UTF-8", LC_ALL="", LC_MESSAGES="")


agents = []


def tray(spawn, folder, desktop):
    UserShell(spawn, folder)
    home = folder / "home"
    home.mkdir()
    agent = Tray(spawn, home, desktop, program=os.path.join(build, "tray", "wendmere-client-tray"))
    agent.wait_open()
    agents.append(agent)
    return agent.proc.proc


def bare(spawn, folder, desktop):
    p = spawn([os.path.join(build, "bench", "bare_status_item")], name="bare",
              env=session_env(folder))
    wait_for(lambda: "REPORT " in p.output() or p.proc.poll() is not None, what="bare item")
    return p.proc


def time_show(agent, display, item):
    """Seconds from the About click until the window shows its page, and the window."""
    start = time.monotonic()
    agent.click(item)
    window = wait_for(lambda: x_windows(ABOUT, visible_only=True), timeout=60, interval=0.005,
                      what="about window")[0]
    wait_for(lambda: display.colours(window) >= PAGE_COLOURS, timeout=60, interval=0.005,
             what="about page")
    return time.monotonic() - start, window


def about_window(proc, shot):
    """First and second show of the about window, and the memory once its page is made."""
    agent = agents[-1]
    display = Display()
    item = agent.labels().index(EN["SHOW_ABOUT_WINDOW"])
    first, window = time_show(agent, display, item)
    if shot:
        os.makedirs(SHOTS, exist_ok=True)
        screenshot(os.path.join(SHOTS, "about-first-show.png"), window)
    time.sleep(2)
    memory = sum(rss_by_process(proc.pid).values()) / 1024
    send_delete_window(window)
    wait_for(lambda: x_windows(ABOUT, visible_only=True) == [], what="about hidden")
    again, _ = time_show(agent, display, item)
    return first, again, memory


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    # The first GTK program on a display probes its GL visuals (loading the GL driver, about 45
    # MiB) and leaves them on the root window for every later one, as a desktop session's own
    # programs have long done: a throwaway start, so neither program measured pays it.
    measure(bare, 0)
    results = {"tray": [], "bare": []}
    shows = []
    for i in range(rounds):
        # Alternating, so drift in the machine's load hits both alike.
        memory, show = measure(tray, idle, lambda proc: about_window(proc, shot=i == 0))
        results["tray"].append(memory)
        shows.append(show)
        results["bare"].append(measure(bare, idle)[0])
    rss = {n: statistics.median(sum(m.values()) for m in r) for n, r in results.items()}
    print(f"idle resident memory of all processes: tray agent {rss['tray']:.1f} MiB, bare status "
          f"item {rss['bare']:.1f} MiB, ratio {rss['tray'] / rss['bare']:.2f}x "
          f"(median of {rounds}, after {idle:g} s idle)")
    names = sorted({n for m in results["tray"] for n in m})
    print("  the tray agent's processes: " + ", ".join(
        f"{n} {statistics.median(m.get(n, 0) for m in results['tray']):.1f} MiB" for n in names))
    first = [s[0] * 1000 for s in shows]
    again = [s[1] * 1000 for s in shows]
    print(f"about window until its page shows: first show {statistics.median(first):.0f} ms "
          f"(each: {', '.join(f'{t:.0f}' for t in first)}; target 1000 ms), shown again "
          f"{statistics.median(again):.0f} ms (median of {rounds})")
    print(f"  the tray agent with its about page made: "
          f"{statistics.median(s[2] for s in shows):.1f} MiB; screenshot "
          f"{os.path.join(SHOTS, 'about-first-show.png')}")


if __name__ == "__main__":
    main()
