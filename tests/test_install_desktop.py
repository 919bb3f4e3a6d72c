"""The desktop programs as installed: `cmake --install` into a staging folder, then each program
started from there on a virtual display against the stand-in shell's per-user side. Their
titles come from the locale files, so each shows it found those installed beside it."""
import json
import os
import subprocess

import pytest

from conftest import wait_for
from desktop_env import UserShell, click_button, gui_env, wait_gone, x_windows
from install_env import LOCALE_SOURCE, MAIN_WINDOW, TRAY, UNINSTALLER, stage_install
from tray_env import Desktop, Tray

EN = json.load(open(os.path.join(LOCALE_SOURCE, "en.json")))


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    return stage_install(tmp_path_factory.mktemp("stage") / "stage")


def test_installed_main_window_opens_its_page_and_stream_and_quits(spawn, tmp_path, stage):
    shell = UserShell(spawn, tmp_path)
    home = tmp_path / "home"
    home.mkdir()
    app = spawn([stage + MAIN_WINDOW], name="app", env=gui_env(HOME=str(home)))
    # The embedded page runs: it asks for the status once its listeners are registered.
    wait_for(lambda: any("connection_status_request" in r for r in shell.requests()),
             timeout=60, what="the page's status request")
    assert len(shell.token_calls()) >= 1 and shell.streams()
    window = wait_for(lambda: x_windows("^Wendmere Client$", visible_only=True),
                      what="window")[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True)
    assert wait_gone(app.proc) == 0


def test_installed_tray_titles_its_menu_from_the_installed_locale_files(spawn, tmp_path, stage):
    UserShell(spawn, tmp_path)
    home = tmp_path / "home"
    home.mkdir()
    desktop = Desktop(tmp_path)
    try:
        tray = Tray(spawn, home, desktop, program=stage + TRAY)
        tray.wait_open()
        wait_for(lambda: tray.labels()[:1] == [EN["Tray"]["CONNECTING_STATUS"]],
                 what="the titled menu")
        assert EN["Tray"]["SHOW_ABOUT_WINDOW"] in tray.labels()
        tray.proc.stop()
    finally:
        desktop.stop()


def test_installed_uninstaller_asks_in_the_installed_texts(spawn, tmp_path, stage):
    home = tmp_path / "home"
    home.mkdir()
    app = spawn([stage + UNINSTALLER], name="uninstaller",
                env=gui_env(HOME=str(home)))
    window = wait_for(lambda: x_windows("^" + EN["Uninstaller"]["TITLE"] + "$",
                                        visible_only=True), timeout=90,
                      what="the titled confirmation")[0]
    click_button(window, "cancel")
    assert wait_gone(app.proc, timeout=30) == 0
    log = (home / "Library/Logs/Wendmere Client/com.zarn.wendmereclient-uninstaller" /
           "Wendmire Client Uninstaller.log")
    assert "User canceled uninstallation." in log.read_text()
