"""The uninstaller as a person runs it: a test user with a password and a sudoers line for the
removal scripts in /Applications, an installed-looking app folder, and the program run by that
user on the virtual display. The user exists only in the private mounts of tests/nsrun.sh, over
bind-mounted copies of the account files."""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess

from procs import Process, binary, wait_for
from desktop_env import click_button, gui_env, x_windows

USER, UID, PASSWORD = "wmtest", 4242, "wm-Pass 1'\"x"
LOG_NAME = "Wendmire Client Uninstaller.log"
LOG_DIR = ("Library", "Logs", "Wendmere Client", "com.zarn.wendmereclient-uninstaller")
ASKPASS_CLASS = "wendmere-client-uninstaller-askpass"
APPS = "/Applications"


def private_mounts():
    """True when an ancestor of this process (the one that ran nsrun.sh) sees other mounts."""
    mine = os.readlink("/proc/self/ns/mnt")
    pid = os.getppid()
    while pid > 1:
        try:
            if os.readlink(f"/proc/{pid}/ns/mnt") != mine:
                return True
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            return False
    return False


def tmpfs_mounts():
    with open("/proc/self/mountinfo") as f:
        return {line.split()[4] for line in f if " - tmpfs " in line}


def why_no_test_user():
    """Why the test user cannot be added here, or None."""
    # What the set-up writes goes to the namespace's own account files, /run and /Applications.
    if not private_mounts() or not {"/run", APPS} <= tmpfs_mounts():
        return "needs the private mounts of tests/nsrun.sh"
    if any(line.split(":")[2] == str(UID) for line in open("/etc/passwd")):
        return f"user id {UID} is taken"
    if not os.path.exists("/usr/bin/sudo"):
        return "sudo is not installed"
    return None


def add_test_user(base):
    """Adds the test user with its password and its sudoers line, over copies of the account
    files in `base`; returns its home. Only after why_no_test_user() found nothing."""
    base = pathlib.Path(base)
    os.chmod(base, 0o755)
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD, text=True,
                            capture_output=True, check=True).stdout.strip()
    # Under a tmpfs of this namespace: the test's own folders are root's alone.
    home = pathlib.Path("/run/home") / USER
    lines = {"passwd": f"{USER}:x:{UID}:{UID}::{home}:/bin/sh\n",
             "shadow": f"{USER}:{hashed}:19000:0:99999:7:::\n",
             "group": f"{USER}:x:{UID}:\n"}
    for name, line in lines.items():
        copy = base / name
        shutil.copy2(f"/etc/{name}", copy)
        with open(copy, "a") as f:
            f.write(line)
        subprocess.run(["mount", "--bind", str(copy), f"/etc/{name}"], check=True)
    sudoers = base / "sudoers.d"
    sudoers.mkdir(mode=0o755)
    entry = sudoers / "wmtest"
    # A pattern: an app folder's quotes and backslash are no word of the sudoers grammar.
    scripts = os.path.join(APPS, "*", "resources", "uninstall-script.sh")
    entry.write_text(f"{USER} ALL=(root) {scripts}\n")
    os.chmod(entry, 0o440)
    subprocess.run(["mount", "--bind", str(sudoers), "/etc/sudoers.d"], check=True)
    home.mkdir(parents=True)
    os.chown(home, UID, UID)
    return home


def make_app(folder, script, script_owner=0, locales=None):
    """An installed-looking app folder: the program, its icon, locale files (en.json and
    `locales`, name to groups) and a removal script."""
    build = binary("uninstaller")
    os.makedirs(os.path.join(folder, "resources", "locales"))
    for sub in ("", "resources", os.path.join("resources", "locales")):
        os.chmod(os.path.join(folder, sub), 0o755)
    shutil.copy2(os.path.join(build, "wendmere-client-uninstaller"), folder)
    shutil.copy2(os.path.join(build, "icon.icns"), folder)
    shutil.copy2(os.path.join(build, "resources", "locales", "en.json"),
                 os.path.join(folder, "resources", "locales"))
    for name, groups in (locales or {}).items():
        with open(os.path.join(folder, "resources", "locales", name), "w") as f:
            json.dump(groups, f)
    path = os.path.join(folder, "resources", "uninstall-script.sh")
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)
    os.chown(path, script_owner, script_owner)
    return os.path.join(folder, "wendmere-client-uninstaller")


class Uninstaller(Process):
    """The program run by the test user in a session bus of its own."""

    def __init__(self, program, home, log_path, runtime=True, **env):
        self.home = home
        self.runtime = f"/run/user/{UID}"
        if runtime:
            os.makedirs(self.runtime, mode=0o700, exist_ok=True)
            os.chown(self.runtime, UID, UID)
        e = gui_env(HOME=str(home), USER=USER, LOGNAME=USER, LANG="C", LC_ALL="", LC_MESSAGES="")
        e.pop("XDG_RUNTIME_DIR", None)
        e.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if runtime:
            e["XDG_RUNTIME_DIR"] = self.runtime
        e.update(env)
        # A group of its own: dbus-run-session leaves its child running when it is ended.
        super().__init__(["setpriv", f"--reuid={UID}", f"--regid={UID}", "--init-groups",
                          "dbus-run-session", "--", program], log_path, env=e,
                         preexec_fn=os.setpgrp)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        super().stop()

    def text_log(self):
        try:
            with open(os.path.join(self.home, *LOG_DIR, LOG_NAME), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=60.0):
        wait_for(lambda: text in self.text_log(), timeout=timeout, what=f"log line {text!r}")


def dialog(title, timeout=90.0):
    # Wide: the first dialog waits for the page, which waits for WebKit's processes.
    return wait_for(lambda: x_windows("^" + re.escape(title) + "$", visible_only=True),
                    timeout=timeout, what=f"dialog {title!r}")[0]


def gone(window):
    """True once the window is unmapped or destroyed. Only this window is asked about: a search
    of every window has hung on windows that went away while it ran."""
    try:
        out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True,
                             timeout=10)
    except subprocess.TimeoutExpired:
        return False
    return out.returncode != 0 or "IsViewable" not in out.stdout


def one_click(window, which):
    click_button(window, which)
    wait_for(lambda: gone(window), what="dialog answered")


def askpass_window():
    out = wait_for(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--classname", ASKPASS_CLASS],
        capture_output=True, text=True).stdout.split(), timeout=60.0, what="password dialog")
    return int(out[0])


def type_password(window, password=PASSWORD, submit=True):
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
    subprocess.run(["xdotool", "type", "--delay", "30", password], check=True)
    if submit:
        subprocess.run(["xdotool", "key", "Return"], check=True)


def as_user(*args):
    return subprocess.run(["setpriv", f"--reuid={UID}", f"--regid={UID}", "--init-groups",
                           *args], capture_output=True, text=True)
