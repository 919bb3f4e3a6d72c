"""The main window program as a person meets it: on a virtual display with a private session bus, a
temporary home and the stand-in shell's per-user side. The test page logs every event and each
command's answer into the program's log, which the tests read; the real page is read from its
own log lines and from the screen."""
import datetime
import re
import subprocess
import time

import pytest

from conftest import wait_for
from desktop_env import (UserShell, colours, fake_scheme_handler, ocr_lines, screenshot, wait_gone,
                         x_windows, xprop_hints)
from main_window_env import REAL_PROGRAM, TITLE, MainWindow

CONNECTING = '{"ozta_plugin_status":{"overall_connection_status":3,"qevo_connections":[]}}'


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    (home / ".config").mkdir(parents=True)
    (home / ".config" / "user-dirs.dirs").write_text('XDG_DESKTOP_DIR="$HOME/Schreibtisch"\n')
    return home


def when(record):
    return datetime.datetime.fromisoformat(record["timestamp"]).timestamp()


def after(lines, marker):
    return lines[lines.index(marker) + 1:]


def test_window_token_stream_and_commands(spawn, tmp_path, home):
    shell = UserShell(spawn, tmp_path)
    app = MainWindow(spawn, home)
    app.wait_page("done")

    window = wait_for(lambda: x_windows(TITLE, visible_only=True), what="window")[0]
    hints = xprop_hints(window)
    assert hints["minimum"] is not None and hints["minimum"] == hints["maximum"]
    assert hints["minimum"][0] == 760 and hints["minimum"][1] >= 492
    assert "size 760x492" in app.page()
    # The icons follow the first page by a moment: one picture per size, up to 256 pixels.
    def icon_sizes():
        out = subprocess.run(["xprop", "-len", "16777216", "-id", str(window), "-f",
                              "_NET_WM_ICON", "32c", "_NET_WM_ICON"], capture_output=True,
                             text=True).stdout
        if "=" not in out:
            return None
        # Width, height and the pixels, picture after picture.
        values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
        sizes, at = [], 0
        while at + 2 <= len(values):
            sizes.append((values[at], values[at + 1]))
            at += 2 + values[at] * values[at + 1]
        return sizes
    sizes = wait_for(icon_sizes, what="window icon")
    assert sorted(sizes) == [(n, n) for n in (16, 24, 32, 48, 64, 96, 128, 256)]

    # The token call: the program's identity, none of the stream's metadata.
    calls = shell.token_calls()
    assert [(c["plugin_id"], c["plugin_name"]) for c in calls] == [
        ("com.zarn.tessel-app", "Wendmere Client")]
    assert [k for k, _ in calls[0]["metadata"]] == ["user-agent"]

    # The stream: the three entries (grpc++ sends a call's metadata sorted by key).
    streams = shell.streams()
    assert len(streams) == 1
    ours = [(k, v) for k, v in streams[0]["metadata"]
            if k in ("plugin-id", "authorization", "user-id")]
    user_id = dict(ours)["user-id"]
    assert ours == [("authorization", "Bearer token#1"), ("plugin-id", "com.zarn.tessel-app"),
                    ("user-id", user_id)]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        user_id)

    requests = shell.requests()
    for request in requests:
        assert request.pop("metadata") == {"plugin_auth_token": "",
                                           "plugin_id": "com.zarn.tessel-app",
                                           "user_id": user_id}
    desktop = str(home / "Schreibtisch")
    logs = str(home) + "/Library/Logs/Wendmere Client/"
    assert requests == [
        {"auth_status_request": {}},
        {"initial_system_check_request": {}},
        {"connection_status_request": {}},
        {"auth_initiate_response": {"org_identifier": "abc"}},
        {"local_config_auth_initiate_request": {}},
        {"auth_status_request": {}},
        {"archive_generate_initiate_message": {"archive_destination": desktop,
                                               "user_context_log_source": logs}},
        {"disconnect_request": {}},
    ]

    page = app.page()
    commands = page[page.index("call initial-system-check"):]
    assert commands[:4] == ["call initial-system-check", "reply initial-system-check null",
                            "call connection-status", "reply connection-status null"]
    # Connecting is announced before the sign-in goes out; a blank token sends nothing.
    assert after(commands, "call magic")[:2] == [
        f"event connection_status_update {CONNECTING}", "reply magic null"]
    assert after(commands, "call magic-spaces")[0] == "rejected magic-spaces Invalid token"
    assert after(commands, "call magic-missing")[0].startswith(
        "rejected magic-missing invalid args `token` for command `send_magic_string_to_shell`")
    assert after(commands, "call unknown")[0] == (
        "rejected unknown command send_auth_code_message not found")
    assert after(commands, "call local-auth")[:2] == [
        f"event connection_status_update {CONNECTING}", "reply local-auth null"]
    for label in ("auth-status", "archive", "disconnect", "log-debug"):
        assert after(commands, f"call {label}")[0] == f"reply {label} null"
    assert "not written" not in " ".join(app.messages())

    messages = app.messages()
    assert "Added request on sending magic string abc to queue" in messages
    # The token never reaches the log: the stand-in's tokens are 64 hex digits.
    assert not re.search(r"[0-9a-f]{64}", app.log_path.read_text())

    assert colours(screenshot(tmp_path / "main-window.png")) > 10

    assert app.quit() == 0


def test_responses_become_page_events(spawn, tmp_path, home):
    shell = UserShell(spawn, tmp_path)
    app = MainWindow(spawn, home)
    app.wait_page("done")
    regions = {"connectionStatusResponse": {"oztaPluginStatus": {
        "overallConnectionStatus": "Connected",
        "qevoConnections": [
            {"qevoId": "q-1", "region": "eu-west", "qevoConnectionStatus": "QevoConnected"},
            {"qevoConnectionStatus": "QevoConnecting", "region": "us-east", "qevoId": "q-2"}]}}}
    shell.script(
        {"send": regions},
        {"send": {"connectionStatusResponse": {}}},
        {"send": {"connectionStatusResponse": {"oztaPluginStatus": {
            "overallConnectionStatus": 7}}}},
        {"send": {"authStatusResponse": {"status": "AuthPending"}}},
        {"send": {"errorMessage": {"error": "NoLocalConfig"}}},
        {"send": {"archiveGenerateStatusMessage": {"status": "Completed",
                                                   "archivePath": "/x.zip"}}},
        {"send": {"authConfigResponse": {"statusCode": 1, "authUrl": "https://sign.in/x?a=1"}}},
        {"send": {"authConfigResponse": {"statusCode": 2}}},
        {"send": {"disconnectResponse": {}}},
        {"send": {"notificationMessage": {"title": "t", "content": "c"}}},
        {"send": {"authInitiateRequest": {}}},
        {"send": {}},
        {"send": {"errorMessage": {"error": "NoInternetConnection"}}})
    last = 'event error_message_event "1"'
    app.wait_page(last)
    events = [line for line in after(app.page(), "done") if line.startswith("event ")]
    assert events == [
        'event connection_status_update {"ozta_plugin_status":{"overall_connection_status":1,'
        '"qevo_connections":[{"qevo_id":"q-1","region":"eu-west","qevo_connection_status":1},'
        '{"qevo_id":"q-2","region":"us-east","qevo_connection_status":2}]}}',
        'event connection_status_update {"ozta_plugin_status":null}',
        'event connection_status_update {"ozta_plugin_status":{"overall_connection_status":7,'
        '"qevo_connections":[]}}',
        'event auth_status_update "2"',
        'event error_message_event "6"',
        'event archive_generation_status_update "1"',
        'event open_auth_link "https://sign.in/x?a=1"',
        last,
    ]
    records = app.records()
    done = [r["message"] for r in records].index("[JS] done")
    errors = [r["message"] for r in records[done:] if r["level"] == "ERROR"]
    assert errors == [
        "Auth config message is empty!",
        "Error parsing message: MainUI received unexpected message type from the server!",
        "Error parsing message: MainUI received unexpected message type from the server!",
        "Error parsing message: MainUI received unexpected message type from the server!",
        "Error parsing message: MainUI received a response without a message type",
    ]

    # The shell ends the stream: the page hears "8", and the next token call follows at once (the
    # stream lived 10 s; a shorter one is reopened only after a pause).
    first_open = next(r for r in app.records()
                      if r["message"] == "Stream opened successfully with an initial message!")
    time.sleep(max(0.0, 10.5 - (time.time() - when(first_open))))
    shell.script({"end": True})
    wait_for(lambda: len(shell.streams()) == 2, what="second stream")
    app.wait_page('event error_message_event "8"')

    def reopened_logged():
        messages = [r["message"] for r in app.records()]
        if "Server closed the stream." not in messages:
            return False
        closed = messages.index("Server closed the stream.")
        return "Stream opened successfully with an initial message!" in messages[closed:]
    # The shell counts the stream before the program has read its first message.
    wait_for(reopened_logged, what="reopened stream logged")
    records = app.records()
    messages = [r["message"] for r in records]
    closed = messages.index("Server closed the stream.")
    assert messages[closed:].index('Emitted error_message_event event with payload "8"') < \
        messages[closed:].index("send_plugin_auth_token_request function called for StreamManager.")
    reopened = closed + messages[closed:].index("Stream opened successfully with an initial message!")
    assert when(records[reopened]) - when(records[closed]) < 0.9
    assert len(shell.token_calls()) == 2

    # An abort is an error, then the same.
    mark = len(app.page())
    shell.script({"abort": "gone"})
    wait_for(lambda: len(shell.streams()) == 3, what="third stream")
    wait_for(lambda: 'event error_message_event "8"' in app.page()[mark:], what="8 again")
    assert 'Error receiving message: status: Aborted, message: "gone"' in app.messages()

    assert app.quit() == 0


def test_rejected_streams_are_retried_every_second(spawn, tmp_path, home):
    shell = UserShell(spawn, tmp_path)
    shell.script({"reject": "no"}, {"reject": "no"})
    app = MainWindow(spawn, home)
    app.wait_page("done")
    wait_for(lambda: "Stream opened successfully with an initial message!" in app.messages(),
             what="third stream opened")
    records = app.records()
    refused = [r for r in records if r["message"].startswith("Error opening the stream: ")]
    assert len(refused) == 2
    assert refused[0]["message"] == (
        'Error opening the stream: status: Unauthenticated, message: "no"')
    assert 0.9 <= when(refused[1]) - when(refused[0]) < 2.0
    # Never shown as open or closed before the third stream opened.
    opened = [r["message"] for r in records].index(
        "Stream opened successfully with an initial message!")
    assert records.index(refused[1]) < opened
    assert not any(r["message"].startswith(("emit_error_message", "emit_connection_status_update"))
                   for r in records[:opened])
    assert not [line for line in app.page() if line.startswith("event error_message_event")]
    assert len(shell.token_calls()) == 3
    assert app.quit() == 0


def test_without_a_shell_it_retries_every_second_and_quits(spawn, home):
    app = MainWindow(spawn, home)
    app.wait_page("call initial-system-check")
    time.sleep(3.5)
    records = app.records()
    failures = [r for r in records if r["message"].startswith(
        "Failed to connect to server while getting auth token: ")]
    assert 3 <= len(failures) <= 6
    assert "No such file or directory" in failures[0]["message"]
    gaps = [when(b) - when(a) for a, b in zip(failures, failures[1:])]
    assert all(0.9 <= gap < 1.5 for gap in gaps), gaps
    assert not [line for line in app.page() if line.startswith("event ")]
    assert app.messages().count("The stream/tx is not open!") >= 3
    assert app.quit() == 0


def test_second_start_raises_the_first(spawn, tmp_path, home):
    UserShell(spawn, tmp_path)
    first = MainWindow(spawn, home, name="first")
    first.wait_page("done")
    window = wait_for(lambda: x_windows(TITLE, visible_only=True), what="window")[0]
    subprocess.run(["xdotool", "windowunmap", "--sync", str(window)], check=True)
    assert x_windows(TITLE, visible_only=True) == []

    second = MainWindow(spawn, home, name="second")
    assert wait_gone(second.proc.proc) == 0
    assert wait_for(lambda: x_windows(TITLE, visible_only=True), what="raised") == [window]
    assert first.proc.proc.poll() is None
    # The second start handed over before touching the running instance's log.
    assert {r["process-id"] for r in first.records()} == {first.proc.proc.pid}
    assert "done" in first.page()
    assert first.quit() == 0


def window_shot(path):
    window = wait_for(lambda: x_windows(TITLE, visible_only=True), what="window")[0]
    screenshot(path, window)
    return window


def asked(shell, kind):
    return any(kind in request for request in shell.requests())


def test_real_page_signs_in_and_shows_the_regions(spawn, tmp_path, home):
    record, handler_env = fake_scheme_handler(tmp_path)
    shell = UserShell(spawn, tmp_path)
    app = MainWindow(spawn, home, program=REAL_PROGRAM, **handler_env)
    # The page asks for the status once its listeners are registered.
    wait_for(lambda: asked(shell, "connection_status_request"), timeout=60,
             what="the page's status request")

    shell.script({"send": {"authStatusResponse": {"status": "AuthInit"}}})
    app.wait_page("Location changed to: /begin_sign_in")
    shot = tmp_path / "begin-sign-in.png"

    # White on the button's blue reads poorly; the button sits between the two lines around it.
    def sign_in_button():
        window_shot(shot)
        lines = ocr_lines(shot)
        above = [ws for text, ws in lines if text.startswith("Sign in to securely")]
        below = [ws for text, ws in lines if text.startswith("(Sign in button")]
        if not above or not below:
            return None
        x = sum(w["x"] for w in below[0]) // len(below[0])
        return x, (above[0][0]["y"] + below[0][0]["y"]) // 2

    x, y = wait_for(sign_in_button, timeout=30, interval=0.5, what='"Sign in" on the screen')
    window = x_windows(TITLE, visible_only=True)[0]
    subprocess.run(["xdotool", "mousemove", "--sync", "--window", str(window), str(x), str(y),
                    "click", "1"], check=True)
    wait_for(lambda: asked(shell, "local_config_auth_initiate_request"),
             what="the local sign-in request")
    app.wait_page("User clicked local config button")

    url = "https://sign.in/begin?org=abc&state=1"
    shell.script({"send": {"authConfigResponse": {"statusCode": 1, "authUrl": url}}})
    wait_for(record.exists, what="the sign-in link handled")
    assert record.read_text().splitlines() == [url]

    regions = [
        {"qevoId": "q-1", "region": "eu-west", "qevoConnectionStatus": "QevoConnected"},
        {"qevoId": "q-2", "region": "us-east", "qevoConnectionStatus": "QevoConnected"}]
    shell.script({"send": {"authStatusResponse": {"status": "AuthComplete"}}},
                 {"send": {"connectionStatusResponse": {"oztaPluginStatus": {
                     "overallConnectionStatus": "Connected", "qevoConnections": regions}}}})
    app.wait_page("Location changed to: /connection_status")
    both = ('Setting OZTA connection status to {"overallConnectionStatus":1,"qevoConnections":['
            '{"qevoId":"q-1","region":"eu-west","qevoConnectionStatus":1},'
            '{"qevoId":"q-2","region":"us-east","qevoConnectionStatus":1}]}')
    app.wait_page(both)

    shot = tmp_path / "connected.png"

    def connected():
        window_shot(shot)
        return "Status: Connected" in [text for text, _ in ocr_lines(shot)]

    wait_for(connected, timeout=30, interval=0.5, what='"Status: Connected" on the screen')
    assert colours(shot) > 10
    assert "not written" not in " ".join(app.messages())
    assert app.quit() == 0


def wait_page_start(shell):
    # The page asks for the status once its listeners are registered.
    wait_for(lambda: asked(shell, "connection_status_request"), timeout=60,
             what="the page's status request")


def test_a_huge_sign_in_link_leaves_the_window_up_and_a_later_one_opens(spawn, tmp_path, home):
    record, handler_env = fake_scheme_handler(tmp_path)
    shell = UserShell(spawn, tmp_path)
    app = MainWindow(spawn, home, program=REAL_PROGRAM, **handler_env)
    wait_page_start(shell)
    huge = "https://sign.in/" + "a" * 1_000_000
    shell.script({"send": {"authConfigResponse": {"statusCode": 1, "authUrl": huge}}})
    wait_for(lambda: any(m.startswith("Opening link https://sign.in/aaaa") for m in app.messages()),
             what="the huge link taken")
    url = "https://sign.in/begin?org=abc&state=1"
    shell.script({"send": {"authConfigResponse": {"statusCode": 1, "authUrl": url}}})
    wait_for(lambda: record.exists() and url in record.read_text().splitlines(),
             what="the later link handled")
    assert app.proc.proc.poll() is None
    # Opened or refused, never cut: a handler that got it got it whole.
    assert set(record.read_text().splitlines()) <= {huge, url}
    # Every line that repeats it carries its start only.
    assert max(len(m) for m in app.messages()) < 9000
    assert any(re.search(r"aaaa\.\.\.\[\d+ more bytes\]", m) for m in app.messages())
    assert app.quit() == 0


def test_a_signed_out_answer_before_the_page_loads_shows_begin_sign_in(spawn, tmp_path, home):
    shell = UserShell(spawn, tmp_path)
    shell.script({"await": "auth_status_request"},
                 {"send": {"authStatusResponse": {"status": "AuthInit"}}})
    app = MainWindow(spawn, home, program=REAL_PROGRAM)
    app.wait_page("Location changed to: /begin_sign_in", timeout=60)
    messages = app.messages()
    # The answer was out before the page listened for it.
    assert messages.index('Emitted auth_status_update event with payload "0"') < \
        messages.index("[JS] Started authStatusUpdateEventListener!")
    assert 'Received auth_status_update event with payload: "0"' in app.page()

    shot = tmp_path / "begin-sign-in-first.png"

    def begin_sign_in():
        window_shot(shot)
        return any(text.startswith("Sign in to securely") for text, _ in ocr_lines(shot))

    wait_for(begin_sign_in, timeout=30, interval=0.5, what='"Sign in" on the screen')
    assert app.quit() == 0


def test_a_huge_region_costs_the_log_little(spawn, tmp_path, home):
    shell = UserShell(spawn, tmp_path)
    app = MainWindow(spawn, home, program=REAL_PROGRAM)
    wait_page_start(shell)
    region = "r" * (3 * 1024 * 1024)
    shell.script({"send": {"connectionStatusResponse": {"oztaPluginStatus": {
        "overallConnectionStatus": "Connected",
        "qevoConnections": [{"qevoId": "q-1", "region": region,
                             "qevoConnectionStatus": "QevoConnected"}]}}}})
    wait_for(lambda: any(line.startswith("Setting OZTA connection status to ") and "rrrr" in line
                         for line in app.page()), what="the region on the page")
    lines = [line for line in app.log_path.read_text().splitlines() if "rrrrrrrr" in line]
    assert lines
    assert sum(len(line) + 1 for line in lines) < 64 * 1024
    assert app.quit() == 0
