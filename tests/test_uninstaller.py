"""The uninstaller as a person meets it: on a virtual display, run by a test user with a
password, with real sudo and a fixture removal script. The user, its password and its sudoers
line exist only in this test's mount namespace, over bind-mounted copies of the account files."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from desktop_env import wait_gone, x_windows
from uninstaller_env import (APPS, LOG_DIR, LOG_NAME, PASSWORD, UID, Uninstaller, add_test_user,
                             as_user, askpass_window, dialog, make_app, one_click, type_password,
                             why_no_test_user)

# An app folder whose name holds the characters that break quoting.
APP = os.path.join(APPS, 'Wendmere "Client" \\ it\'s.app')
MARKER = "/Applications/removed-by"
GERMAN = {"TITLE": "Wendmere Client deinstallieren", "DESCRIPTION": "Wirklich entfernen?",
          "CONFIRM_UNINSTALL": "Deinstallieren", "CANCEL_UNINSTALL": "Behalten",
          "SUCCESS_TITLE": "Entfernt", "SUCCESS_MESSAGE": "Wendmere Client ist entfernt."}
LOCALES = {"de.json": {"UI": {}, "Uninstaller": GERMAN}}


@pytest.fixture(scope="module")
def test_user(tmp_path_factory):
    """wmtest with a password and a sudoers line for the fixture scripts, in this namespace only."""
    why = why_no_test_user()
    if why:
        pytest.skip(why)
    return add_test_user(tmp_path_factory.mktemp("accounts"))


@pytest.fixture(scope="module")
def apps(test_user):
    os.chmod(APPS, 0o1777)
    made = {
        "ok": make_app(APP, f"#!/bin/sh\nid -u > '{MARKER}'\necho removed\n", locales=LOCALES),
        "fails": make_app(APP + "-fails", "#!/bin/sh\necho 'nothing to remove here' >&2\nexit 1\n",
                          locales=LOCALES),
        "user": make_app(APP + "-user", f"#!/bin/sh\nid -u > '{MARKER}'\n", script_owner=UID,
                         locales=LOCALES),
        # A child left behind with the script's output.
        "background": make_app(APP + "-background",
                               f"#!/bin/sh\nsleep 600 &\necho $! > '{MARKER}'\necho removed\n",
                               locales=LOCALES),
    }
    yield made
    for folder in (APP, APP + "-fails", APP + "-user", APP + "-background"):
        shutil.rmtree(folder, ignore_errors=True)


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
    type_password(ask)

    # The success dialog shows once sudo has ended: the marker is whole by then.
    done = dialog(GERMAN["SUCCESS_TITLE"], timeout=60.0)
    assert open(MARKER).read().strip() == "0"
    one_click(done, "ok")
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
    type_password(ask)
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


def test_a_child_the_script_leaves_holding_its_output_does_not_hold_the_run(run, apps):
    u = run(apps["background"], LANG="de_DE.UTF-8")
    one_click(dialog(GERMAN["TITLE"]), "ok")
    type_password(askpass_window())
    done = dialog(GERMAN["SUCCESS_TITLE"], timeout=60.0)
    child = int(open(MARKER).read())
    try:
        # Still there, and still holding the pipes the script wrote to.
        assert os.readlink(f"/proc/{child}/fd/1").startswith("pipe:")
        one_click(done, "ok")
        assert wait_gone(u.proc, timeout=30.0) == 0
        lines = log_lines(u.text_log())
        assert lines[-2].endswith("[INFO][app] Uninstallation completed successfully.")
        assert lines[-1].endswith("[INFO][app] Application is closing.")
    finally:
        os.kill(child, 9)
