"""The main window program as the tests start it: its log read back record by record."""
import os
import subprocess

from desktop_env import gui_env, log_records, wait_gone, x_windows
from procs import binary, wait_for

TITLE = "^Wendmere Client$"
PROGRAM = binary("main-window", "wendmere-client-ui-test")
REAL_PROGRAM = binary("main-window", "wendmere-client-ui")


class MainWindow:
    def __init__(self, spawn, home, name="app", program=PROGRAM, **extra_env):
        self.home = home
        env = gui_env(HOME=str(home))
        env.pop("XDG_CONFIG_HOME", None)
        env.update(extra_env)
        self.proc = spawn([program], name=name, env=env)
        self.log_path = (home / "Library" / "Logs" / "Wendmere Client" /
                         "com.zarn.wendmereclient-ui" /
                         f"{os.path.basename(program)}_rCURRENT.json")

    def records(self):
        return log_records(self.log_path)

    def messages(self):
        return [r["message"] for r in self.records()]

    def page(self):
        """The page's own lines, without their "[JS] " mark."""
        return [m[5:] for m in self.messages() if m.startswith("[JS] ")]

    def wait_page(self, line, timeout=30.0):
        wait_for(lambda: line in self.page(), timeout=timeout, what=f"page line {line!r}")

    def quit(self):
        window = wait_for(lambda: x_windows(TITLE, visible_only=True), what="window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True)
        return wait_gone(self.proc.proc)
