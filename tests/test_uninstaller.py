"""The uninstaller as a person meets it: on a virtual display, run by a test user with a
password, with real sudo and a fixture removal script. The user, its password and its sudoers
line exist only in this test's mount namespace, over bind-mounted copies of the account files."""
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import Process, binary, wait_for
from desktop_env import click_button, gui_env, wait_gone, x_windows

USER, UID, PASSWORD = "wmtest", 4242, "wm-Pass 1'\"x"
LOG_NAME = "Wendmire Client Uninstaller.log"
LOG_DIR = ("Library", "Logs", "Wendmere Client", "com.zarn.wendmereclient-uninstaller")
ASKPASS_CLASS = "wendmere-client-uninstaller-askpass"
# An app folder whose name holds the characters that break quoting.
APPS = "/Applications"
APP = os.path.join(APPS, 'Wendmere "Client" \\ it\'s.app')
MARKER = "/Applications/removed-by"
GERMAN = {"TITLE": "Wendmere Client deinstallieren", "DESCRIPTION": "Wirklich entfernen?",
          "CONFIRM_UNINSTALL": "Deinstallieren", "CANCEL_UNINSTALL": "Behalten",
          "SUCCESS_TITLE": "Entfernt", "SUCCESS_MESSAGE": "Wendmere Client ist entfernt."}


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


@pytest.fixture(scope="module")
def test_user(tmp_path_factory):
    """wmtest with a password and a sudoers line for the fixture scripts, in this namespace only."""
    # What the test writes goes to the namespace's own account files, /run and /Applications.
    if not private_mounts() or not {"/run", APPS} <= tmpfs_mounts():
        pytest.skip("needs the private mounts of tests/nsrun.sh")
    if any(line.split(":")[2] == str(UID) for line in open("/etc/passwd")):
        pytest.skip(f"user id {UID} is taken")
    if not os.path.exists("/usr/bin/sudo"):
        pytest.skip("sudo is not installed")
    base = tmp_path_factory.mktemp("accounts")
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
    # A pattern: the fixture folder's quotes and backslash are no word of the sudoers grammar.
    scripts = os.path.join(APPS, "*", "resources", "uninstall-script.sh")
    entry.write_text(f"{USER} ALL=(root) {scripts}\n")
    os.chmod(entry, 0o440)
    subprocess.run(["mount", "--bind", str(sudoers), "/etc/sudoers.d"], check=True)
    home.mkdir(parents=True)
    os.chown(home, UID, UID)
    return home


def make_app(folder, script, script_owner=0):
    """An installed-looking app folder: the program, its icon, locale files and a removal
    script."""
    build = binary("uninstaller")
    os.makedirs(os.path.join(folder, "resources", "locales"))
    for sub in ("", "resources", os.path.join("resources", "locales")):
        os.chmod(os.path.join(folder, sub), 0o755)
    shutil.copy2(os.path.join(build, "wendmere-client-uninstaller"), folder)
    shutil.copy2(os.path.join(build, "icon.icns"), folder)
    shutil.copy2(os.path.join(build, "resources", "locales", "en.json"),
                 os.path.join(folder, "resources", "locales"))
    with open(os.path.join(folder, "resources", "locales", "de.json"), "w") as f:
        json.dump({"UI": {}, "Uninstaller": GERMAN}, f)
    path = os.path.join(folder, "resources", "uninstall-script.sh")
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)
    os.chown(path, script_owner, script_owner)
    return os.path.join(folder, "wendmere-client-uninstaller")


@pytest.fixture(scope="module")
def apps(test_user):
    os.chmod(APPS, 0o1777)
    made = {
        "ok": make_app(APP, f"#!/bin/sh\nid -u > '{MARKER}'\necho removed\n"),
        "fails": make_app(APP + "-fails", "#!/bin/sh\necho 'nothing to remove here' >&2\nexit 1\n"),
        "user": make_app(APP + "-user", f"#!/bin/sh\nid -u > '{MARKER}'\n", script_owner=UID),
    }
    yield made
    for folder in (APP, APP + "-fails", APP + "-user"):
        shutil.rmtree(folder, ignore_errors=True)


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
        super().__init__(["setpriv", f"--reuid={UID}", f"--regid={UID}", "--init-groups",
                          "dbus-run-session", "--", program], log_path, env=e)

    def text_log(self):
        try:
            with open(os.path.join(self.home, *LOG_DIR, LOG_NAME), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=60.0):
        wait_for(lambda: text in self.text_log(), timeout=timeout, what=f"log line {text!r}")


@pytest.fixture
def run(tmp_path, test_user):
    started = []
    # Each run starts with the log and the marker of the last one gone.
    shutil.rmtree(os.path.join(test_user, "Library"), ignore_errors=True)
    if os.path.exists(MARKER):
        os.unlink(MARKER)

    def start(program, **kwargs):
        u = Uninstaller(program, test_user, str(tmp_path / f"run{len(started)}.log"), **kwargs)
        started.append(u)
        return u

    yield start
    for u in reversed(started):
        u.stop()
        # Shown when the test fails.
        print(u.output(), u.text_log()[-3000:], sep="\n")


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


def log_lines(log):
    lines = log.splitlines()
    stamped = [l for l in lines if l.startswith("[")]
    for line in stamped:
        assert re.match(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(INFO|ERROR|WARN|DEBUG|TRACE)\]"
                        r"\[app(::utils::localization_utils)?\] ", line), line
    return stamped


def seed_log(home, text):
    """A log file from an earlier run, the user's own."""
    folder = os.path.join(home, *LOG_DIR)
    os.makedirs(folder)
    with open(os.path.join(folder, LOG_NAME), "w") as f:
        f.write(text)
    subprocess.run(["chown", "-R", f"{UID}:{UID}", os.path.join(home, "Library")], check=True)


def askpass_folders(folder):
    return [name for name in os.listdir(folder) if name.startswith("wm-uninstall-")]


def as_user(*args):
    return subprocess.run(["setpriv", f"--reuid={UID}", f"--regid={UID}", "--init-groups",
                           *args], capture_output=True, text=True)


def test_confirm_type_the_password_and_the_script_runs_as_root(run, apps, test_user):
    # A log at the limit is kept and appended to.
    seed_log(test_user, "k" * 40000)
    u = run(apps["ok"], LANG="de_DE.UTF-8")
    one_click(dialog(GERMAN["TITLE"]), "ok")

    ask = askpass_window()
    # The icon's path, quotes and backslash included, reached the dialog: it shows the icon.
    icon = subprocess.run(["xprop", "-id", str(ask), "_NET_WM_ICON"], capture_output=True,
                          text=True).stdout
    assert "_NET_WM_ICON(CARDINAL) =" in icon
    subprocess.run(["xdotool", "windowfocus", "--sync", str(ask)], check=True)
    subprocess.run(["xdotool", "type", "--delay", "30", PASSWORD], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)

    wait_for(lambda: os.path.exists(MARKER), timeout=30.0, what="the removal script's marker")
    assert open(MARKER).read().strip() == "0"
    one_click(dialog(GERMAN["SUCCESS_TITLE"]), "ok")
    assert wait_gone(u.proc, timeout=30.0) == 0

    log = u.text_log()
    assert log.startswith("k" * 40000 + "[")
    lines = log_lines(log[40000:])
    assert lines[-2].endswith("[INFO][app] Uninstallation completed successfully.")
    assert lines[-1].endswith("[INFO][app] Application is closing.")
    assert PASSWORD not in log
    # The askpass folder went with the run.
    assert askpass_folders(u.runtime) == []
    # sudo kept no credential.
    again = as_user("/usr/bin/sudo", "-n", "true")
    assert again.returncode != 0 and "a password is required" in again.stderr


def test_cancel_in_the_confirmation_runs_nothing(run, apps, test_user):
    # A log over the limit is deleted at start.
    seed_log(test_user, "d" * 40001)
    u = run(apps["ok"], LANG="de_DE.UTF-8")
    window = dialog(GERMAN["TITLE"])
    # The page asked once: one confirmation.
    assert len(x_windows("^" + re.escape(GERMAN["TITLE"]) + "$", visible_only=True)) == 1
    one_click(window, "cancel")
    assert wait_gone(u.proc, timeout=30.0) == 0
    lines = log_lines(u.text_log())
    assert u.text_log().startswith("[")
    assert [l.split("] ", 1)[1] for l in lines] == ["User canceled uninstallation.",
                                                   "Application is closing."]
    assert not os.path.exists(MARKER)
    assert askpass_folders(u.runtime) == []


def test_cancel_in_the_password_dialog_fails_the_run(run, apps):
    u = run(apps["ok"])
    one_click(dialog("Uninstall Wendmere Client"), "ok")
    ask = askpass_window()
    subprocess.run(["xdotool", "windowfocus", "--sync", str(ask)], check=True)
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    assert wait_gone(u.proc, timeout=30.0) == 0
    log = u.text_log()
    assert ("[ERROR][app] [ERROR] Uninstallation failed: Uninstallation script failed: "
            "User canceled.\nsudo: no password was provided") in log
    assert log_lines(log)[-1].endswith("[INFO][app] Application is closing.")
    assert not os.path.exists(MARKER)
    assert askpass_folders(u.runtime) == []


def test_a_failing_script_and_a_planted_askpass_link(run, apps):
    # No runtime folder: the askpass folder goes to TMPDIR, where a link waits at the fixed name.
    shared = pathlib.Path(APPS) / "shared-tmp"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    victim = pathlib.Path(APPS) / "victim"
    victim.write_text("keep")
    os.chown(victim, UID, UID)
    os.symlink(victim, shared / "askpass.sh")
    u = run(apps["fails"], runtime=False, TMPDIR=str(shared))
    one_click(dialog("Uninstall Wendmere Client"), "ok")
    ask = askpass_window()
    subprocess.run(["xdotool", "windowfocus", "--sync", str(ask)], check=True)
    subprocess.run(["xdotool", "type", "--delay", "30", PASSWORD], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    assert wait_gone(u.proc, timeout=60.0) == 0
    assert ("[ERROR][app] [ERROR] Uninstallation failed: Uninstallation script failed: "
            "nothing to remove here") in u.text_log()
    assert x_windows("^Entfernt$|^Wendmere Client uninstalled$") == []
    assert victim.read_text() == "keep"
    assert os.readlink(shared / "askpass.sh") == str(victim)
    assert os.listdir(shared) == ["askpass.sh"]


def test_a_script_the_user_can_change_is_refused(run, apps):
    u = run(apps["user"])
    one_click(dialog("Uninstall Wendmere Client"), "ok")
    assert wait_gone(u.proc, timeout=30.0) == 0
    assert ("[ERROR][app] [ERROR] Uninstallation failed: Failed to execute script: "
            f"{APP}-user/resources/uninstall-script.sh is not owned by root") in u.text_log()
    assert not os.path.exists(MARKER)
    assert askpass_folders(u.runtime) == []
