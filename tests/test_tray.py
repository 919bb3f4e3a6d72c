"""The tray agent as a person meets it: on a virtual display with a private session bus, stand-ins
for the status bar's watcher, the notification server and the file manager, a temporary home and
the stand-in shell's per-user side. The status item and its menu are read over D-Bus."""
import os
import re
import subprocess
import time

from conftest import binary, wait_for
from desktop_env import UserShell, x_windows
from tray_env import EN, SERVICE, UUID, Tray, when


def status(value):
    return {"send": {"connectionStatusResponse": {"oztaPluginStatus": {
        "overallConnectionStatus": value}}}}


def test_start_token_first_request_and_connection_states(spawn, tmp_path, home, desktop):
    shell = UserShell(spawn, tmp_path)
    tray = Tray(spawn, home, desktop)
    tray.wait_open()

    # The status item: the Connecting picture and five entries titled from the locale file.
    assert tray.icon() == "state-connecting"
    _, items = wait_for(lambda: (lambda m: m if m[1][0][1].get("label") == EN["CONNECTING_STATUS"]
                                 else None)(tray.menu()), what="menu titles")
    props = [p for _, p in items]
    assert len(props) == 5
    assert props[1]["type"] == "separator"
    assert not bool(props[0]["enabled"])
    assert all(bool(p.get("enabled", True)) for p in props[2:])
    assert [str(p["label"]) for p in props[2:]] == [
        EN["LAUNCH_TESSEL_UI"], EN["CREATE_SUPPORT_ARCHIVE"], EN["SHOW_ABOUT_WINDOW"]]
    assert x_windows("^About Wendmere Client$", visible_only=True) == []
    assert "perform_setup function called." in tray.messages()

    # The token calls (one per stream: the shell's and the broker's) go out bare; the stream
    # carries the tray's three entries.
    calls = wait_for(lambda: (lambda c: c if len(c) == 2 else None)(shell.token_calls()),
                     what="a token call per stream")
    assert [(c["plugin_id"], c["plugin_name"]) for c in calls] == [
        ("com.zarn.tessel-tray", "Wendmere Client Tray")] * 2
    assert all([k for k, _ in c["metadata"]] == ["user-agent"] for c in calls)
    ours = [(k, v) for k, v in shell.streams()[0]["metadata"]
            if k in ("plugin-id", "authorization", "user-id")]
    user_id = dict(ours)["user-id"]
    assert re.fullmatch(UUID, user_id)
    # Either token: the broker stream's fetch may have stored its own before the call went out.
    assert ours in ([("authorization", f"Bearer token#{n}"), ("plugin-id", "com.zarn.tessel-tray"),
                     ("user-id", user_id)] for n in (1, 2))
    first = {"metadata": {"plugin_auth_token": "1", "plugin_id": "com.zarn.tessel-tray",
                          "user_id": user_id}, "connection_status_request": {}}
    wait_for(lambda: shell.requests() == [first], what="first request")

    # A first NotConnected changes only the menu line.
    shell.script(status("NotConnected"))
    tray.wait_status_line("NOT_CONNECTED_STATUS")
    tray.wait_line("Connection status updated successfully.")
    assert tray.icon() == "state-connecting" and desktop.notifies() == []

    shell.script(status("Connected"))
    tray.wait_status_line("CONNECTED_STATUS")
    wait_for(lambda: tray.icon() == "state-connected", what="connected icon")
    wait_for(lambda: len(desktop.notifies()) == 1, what="first Notify")
    assert f'"{EN["CONNECTED_STATUS"]}" "{EN["CONNECTED_BODY"]}"' in desktop.notifies()[0]
    assert f'"{SERVICE}"' in desktop.notifies()[0]

    shell.script(status("Connected"))
    tray.wait_line("Connection status updated successfully.", count=3)
    shell.script(status("Connecting"))
    tray.wait_status_line("CONNECTING_STATUS")
    wait_for(lambda: tray.icon() == "state-connecting", what="connecting icon")
    shell.script(status("Connected"))
    tray.wait_status_line("CONNECTED_STATUS")
    tray.wait_line("Connection status updated successfully.", count=5)
    wait_for(lambda: tray.icon() == "state-connected", what="connected again")
    time.sleep(0.5)
    assert len(desktop.notifies()) == 2

    # Out-of-range values show NotConnected (one change: one more notification).
    shell.script(status(4), status(-1))
    tray.wait_line("Connection status updated successfully.", count=7)
    # The two streams' token fetches take turns: one call may have waited for the other's.
    errors = [r["message"] for r in tray.records() if r["level"] == "ERROR"
              and not r["message"].startswith("Unable to immediately acquire read lock")]
    assert errors == ["Invalid connection status value: 4. Defaulting to Not Connected.",
                      "Invalid connection status value: -1. Defaulting to Not Connected."]
    tray.wait_status_line("NOT_CONNECTED_STATUS")
    wait_for(lambda: tray.icon() == "state-not-connected", what="not-connected icon")
    wait_for(lambda: len(desktop.notifies()) == 3, what="NotConnected Notify")
    assert f'"{EN["NOT_CONNECTED_STATUS"]}" "{EN["NOT_CONNECTED_BODY"]}"' in desktop.notifies()[2]

    shell.script({"send": {"notificationMessage": {"title": "Shell says", "content": "hello"}}})
    wait_for(lambda: len(desktop.notifies()) == 4, what="shell notification")
    assert '"Shell says" "hello"' in desktop.notifies()[3]
    assert len(shell.streams()) == 1
    # Each status notification takes the place of the one before (the server's first id is 1);
    # other notifications stack as usual.
    replaces = [n.split(" Notify ", 1)[1].split(" ")[1] for n in desktop.notifies()]
    assert replaces == ["0", "1", "1", "0"]


def test_archive_statuses_reveal_and_unexpected_responses(spawn, tmp_path, home, desktop):
    shell = UserShell(spawn, tmp_path)
    tray = Tray(spawn, home, desktop)
    tray.wait_open()
    names = {"with space.zip": "with%20space.zip", 'quote".zip': "quote%22.zip",
             "back\\slash.zip": "back%5Cslash.zip", "café.zip": "caf%C3%A9.zip"}
    paths = []
    for name in names:
        path = tmp_path / name
        path.write_text("x")
        paths.append(str(path))

    def archive(value, **extra):
        return {"send": {"archiveGenerateStatusMessage": {"status": value, **extra}}}

    shell.script(archive("Initiated"),
                 *[archive("Completed", archivePath=p) for p in paths],
                 archive("Completed"),
                 archive("Completed", archivePath=""),
                 archive("Errored", errorMessage="disk full"),
                 archive(3),
                 {"send": {"authStatusResponse": {"status": "AuthPending"}}},
                 {"send": {"notificationMessage": {"title": "last", "content": "one"}}})
    wait_for(lambda: any('"last" "one"' in n for n in desktop.notifies()), what="last Notify")
    notifies = desktop.notifies()
    done_title, done_body = EN["ARCHIVE_GENERATE_STATUS_COMPLETED_TITLE"], EN[
        "ARCHIVE_GENERATE_STATUS_COMPLETED_BODY"]
    expected = ([(EN["ARCHIVE_GENERATE_STATUS_INITIATE_TITLE"],
                  EN["ARCHIVE_GENERATE_STATUS_INITIATE_BODY"])] +
                [(done_title, done_body + p) for p in paths] +
                [(done_title, done_body),
                 (EN["ARCHIVE_GENERATE_STATUS_ERRORED_TITLE"],
                  EN["ARCHIVE_GENERATE_STATUS_ERRORED_BODY"]),
                 ("last", "one")])
    assert len(notifies) == len(expected), notifies
    for line, (title, body) in zip(notifies, expected):
        assert f'"{title}" "{body}"' in line, (line, title, body)

    # Each path revealed as its own URI; the empty one asks for nothing it could show.
    for name, encoded in names.items():
        uri = "file://" + str(tmp_path) + "/" + encoded
        wait_for(lambda: f'ShowItems ["{uri}"] ""' in desktop.files.calls(),
                 what=f"ShowItems {name}")
    assert tray.messages().count("Opening file: ") == 1

    errors = [r["message"] for r in tray.records() if r["level"] == "ERROR"]
    assert [e for e in errors if e.startswith("Error parsing message from shell: ")] == [
        'Error parsing message from shell: "TrayUI received unexpected message type from the '
        'server!: AuthStatusResponse { status: AuthPending }"']
    assert len(shell.streams()) == 1


def test_ended_stream_reopens_at_once_and_rejected_call_waits(spawn, tmp_path, home, desktop):
    shell = UserShell(spawn, tmp_path)
    tray = Tray(spawn, home, desktop)
    opened = "Shell stream opened successfully with an initial message!"
    tray.wait_open()
    # A stream that lived 10 s is reopened at once; a shorter one only after a pause.
    first_open = next(r for r in tray.records() if r["message"] == opened)
    time.sleep(max(0.0, 10.5 - (time.time() - when(first_open))))
    shell.script({"end": True})
    tray.wait_line(opened, count=2)
    messages = tray.messages()
    closed = messages.index("Server closed the shell stream.")
    assert messages[closed + 1:closed + 3] == [
        "update_connection_status function called with current_status: NotConnected.",
        "get_app_handle function called."]
    assert messages.index("Shell stream closed.") > closed
    records = tray.records()
    end = next(r for r in records if r["message"] == "Shell stream closed.")
    again = [r for r in records if r["message"] == opened][1]
    assert when(again) - when(end) < 1.0

    # The broker stream took a token at start too.
    wait_for(lambda: len(shell.token_calls()) == 3 and len(shell.requests()) == 2,
             what="third token and first request")
    first, second = shell.requests()
    assert first == second and "connection_status_request" in second
    assert ["authorization", "Bearer token#3"] in [list(m) for m in shell.streams()[1]["metadata"]]

    shell.script({"end": True}, {"reject": "not now"})
    tray.wait_line(opened, count=3, timeout=60)
    records = tray.records()
    rejected = next(r for r in records
                    if r["message"].startswith("Error opening the shell stream: "))
    retried = next(r for r in records if r["message"] == "retrieve_auth_token function called."
                   and when(r) >= when(rejected))
    assert when(retried) - when(rejected) >= 0.95


def test_refused_tokens_open_no_stream(spawn, tmp_path, home, desktop):
    shell = UserShell(spawn, tmp_path, "--refuse-tokens")
    tray = Tray(spawn, home, desktop)
    wait_for(lambda: sum(m.startswith("Failed to set auth token: ") for m in tray.messages()) >= 4,
             timeout=90, what="four refusals")
    refusals = [when(r) for r in tray.records()
                if r["message"].startswith("Failed to set auth token: ")]
    # Both streams ask, each once a second: their calls take turns, their pauses need not.
    assert all(b - a >= 0.95 for a, b in zip(refusals, refusals[2:]))
    assert shell.streams() == []


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=,stat=,comm=", "--ppid", str(pid)],
                         capture_output=True, text=True).stdout
    return [line.split() for line in out.splitlines()]


def main_windows(home):
    """The main window processes started for this test's home (other tests may run theirs)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                program = f.read().split(b"\0")[0]
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(program) == b"wendmere-client-ui" and \
                f"HOME={home}".encode() in environ:
            found.append(pid)
    return found


def test_two_launch_clicks_start_one_main_window(spawn, tmp_path, home, desktop):
    UserShell(spawn, tmp_path)
    path = os.path.dirname(binary("main-window", "wendmere-client-ui")) + ":" + os.environ["PATH"]
    tray = Tray(spawn, home, desktop, PATH=path)
    tray.wait_open()
    try:
        tray.click(2)
        wait_for(lambda: x_windows("^Wendmere Client$", visible_only=True), timeout=90,
                 what="main window")
        tray.click(2)
        tray.wait_line("system_tray_event_handler function called.", count=2)
        # The second start hands over to the first and ends; the tray reaps it.
        wait_for(lambda: len(main_windows(home)) == 1, timeout=30, what="one main window")
        assert [c for c in children(tray.proc.proc.pid) if c[1].startswith("Z")] == []
    finally:
        for pid in main_windows(home):
            os.kill(int(pid), 15)
