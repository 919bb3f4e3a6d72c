"""The desktop programs as installed: `cmake --install` into a staging folder, then each program
started from there on a virtual display against the stand-in shell's per-user side."""
import subprocess

from conftest import wait_for
from desktop_env import UserShell, gui_env, wait_gone, x_windows
from install_env import MAIN_WINDOW, stage_install


def test_installed_main_window_opens_its_page_and_stream_and_quits(spawn, tmp_path):
    stage = stage_install(tmp_path / "stage")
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
