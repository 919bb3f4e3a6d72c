"""The tray agent's per-user broker stream, support archive request and about window, as a person
and the shell's broker meet them: the real tray on a virtual display with a private session bus,
the stand-in shell's per-user side scripting broker messages and recording the replies."""
import json
import os
import subprocess
import sys
import time

from conftest import wait_for
from desktop_env import (UserShell, colours, ocr_lines, screenshot, send_delete_window, x_windows,
                         xprop_hints)
from tray_env import EN, BrokerShell, jsonl_lines, start_tray, sync

BROKER_SOCKET = "/Library/Application Support/Wendmere Client/User/" \
    "user-wendmereclient-messagebroker.sock"
BAD_JSON = "TrayUI received incorrectly formatted NOTIFICATION payload from the TMB server!: "
UNEXPECTED = "TrayUI received unexpected sync message type from the TMB server!: "


def test_broker_messages_are_answered_in_order(spawn, tmp_path, home, desktop):
    shell = BrokerShell(spawn, tmp_path)
    tray = start_tray(spawn, home, desktop)
    tray.wait_line("TMB stream opened successfully!")
    assert len(shell.broker_streams()) == 1
    ours = [(k, v) for k, v in shell.broker_streams()[0]["metadata"]
            if k in ("plugin-id", "authorization", "user-id")]
    assert [k for k, _ in ours] == ["authorization", "plugin-id", "user-id"]
    assert dict(ours)["plugin-id"] == "com.zarn.tessel-tray"
    assert dict(ours)["authorization"].startswith("Bearer token#")

    shell.broker(
        sync("n1", "NOTIFICATION", json.dumps({"title": "Broker title", "body": "Broker body"})),
        sync("n2", "NOTIFICATION", "not json"),
        sync("n3", "notification", "{}"),
        sync("n4", "ADD_ROUTE_REQUEST", "{}"),
        {"send": {"synchronousMessage": {"messagePayload": {"type": "NOTIFICATION"}}}},
        {"send": {"synchronousMessage": {"tmbMetadata": {"messageId": "n6"}}}},
        sync("n7", "NOTIFICATION", json.dumps({"title": "Second", "body": "in order"})),
    )
    replies = wait_for(lambda: (lambda r: r if len(r) == 7 else None)(shell.replies()),
                       what="seven replies")
    assert [r.get("message_id", "") for r in replies] == ["n1", "n2", "n3", "n4", "", "n6", "n7"]
    assert replies[0] == {"message_id": "n1", "message_response_payload": {
        "version": "1.0", "type": "NOTIFICATION"}}
    assert replies[6]["message_response_payload"] == {"version": "1.0", "type": "NOTIFICATION"}
    payloads = [r["message_response_payload"] for r in replies]
    assert [(p["type"], p.get("error_info", {}).get("error_code")) for p in payloads[1:6]] == [
        ("NOTIFICATION", 400), ("UNKNOWN", 400), ("UNKNOWN", 400), ("UNKNOWN", 400),
        ("UNKNOWN", 400)]
    assert payloads[1]["error_info"]["error_message"].startswith(BAD_JSON)
    assert payloads[2]["error_info"]["error_message"].startswith(UNEXPECTED)

    wait_for(lambda: len(desktop.notifies()) == 2, what="two Notify calls")
    assert '"Broker title" "Broker body"' in desktop.notifies()[0]
    assert '"Second" "in order"' in desktop.notifies()[1]
    errors = [m for m in tray.messages() if m.startswith("Error parsing TMB message: ")]
    assert errors[0] == "Error parsing TMB message: " + payloads[1]["error_info"]["error_message"]
    assert len([e for e in errors if BAD_JSON in e]) == 1
    # The loop went on after every bad message, on the same stream.
    assert len(shell.broker_streams()) == 1


def test_broker_close_reopens_with_a_fresh_token_and_leaves_the_status(spawn, tmp_path, home,
                                                                       desktop):
    shell = BrokerShell(spawn, tmp_path)
    tray = start_tray(spawn, home, desktop)
    tray.wait_line("TMB stream opened successfully!")
    tray.wait_line("Shell stream opened successfully with an initial message!")
    time.sleep(0.5)
    labels, icon = tray.labels(), tray.icon()
    tokens = len(shell.token_calls())
    shell.broker({"end": True})
    tray.wait_line("TMB stream closed.")
    wait_for(lambda: len(shell.broker_streams()) == 2, what="a new ReceiveChannel")
    assert len(shell.token_calls()) == tokens + 1
    messages = tray.messages()
    closed = messages.index("TMB stream closed.")
    assert "retrieve_auth_token function called." in messages[closed:]
    assert tray.labels() == labels and tray.icon() == icon
    assert "Shell stream closed." not in messages


def test_token_fetches_of_both_streams_never_overlap(spawn, tmp_path, home, desktop):
    shell = BrokerShell(spawn, tmp_path, "--token-delay-ms", "500")
    tray = start_tray(spawn, home, desktop)
    tray.wait_line("TMB stream opened successfully!")
    tray.wait_line("Shell stream opened successfully with an initial message!")
    calls = shell.token_calls()
    assert len(calls) == 2
    assert calls[1]["started_ms"] - calls[0]["started_ms"] >= 500
    issued = {"Bearer token#1", "Bearer token#2"}
    for stream in (shell.streams()[0], shell.broker_streams()[0]):
        assert dict(stream["metadata"])["authorization"] in issued


def test_undecodable_frame_ends_the_stream_and_reopens_within_a_second(spawn, tmp_path, home,
                                                                       desktop):
    UserShell(spawn, tmp_path)
    # The raw broker takes over the socket: the stand-in keeps serving only what it has open.
    os.unlink(BROKER_SOCKET)
    record = tmp_path / "raw-broker.jsonl"
    raw = spawn([sys.executable, os.path.join(os.path.dirname(__file__), "fake_user_broker.py"),
                 BROKER_SOCKET, str(record), "22050a031a01ff"], name="raw-broker")
    wait_for(lambda: "listening" in raw.output(), what="raw broker")
    tray = start_tray(spawn, home, desktop)
    wait_for(lambda: len(jsonl_lines(record)) >= 2, what="a second ReceiveChannel")
    opened = [r["opened"] for r in jsonl_lines(record)]
    assert opened[1] - opened[0] < 2.0
    assert any(m.startswith("Error receiving TMB message: status: Internal")
               for m in tray.messages())


def test_archive_click_sends_the_desktop_and_the_log_folder(spawn, tmp_path, home, desktop):
    (home / ".config").mkdir()
    (home / ".config" / "user-dirs.dirs").write_text('XDG_DESKTOP_DIR="$HOME/Schreibtisch"\n')
    shell = BrokerShell(spawn, tmp_path)
    tray = start_tray(spawn, home, desktop)
    tray.wait_line("Shell stream opened successfully with an initial message!")
    position = tray.labels().index(EN["CREATE_SUPPORT_ARCHIVE"])
    tray.click(position)
    request = wait_for(lambda: next((r for r in shell.requests()
                                     if "archive_generate_initiate_message" in r), None),
                       what="archive request")
    assert request["archive_generate_initiate_message"] == {
        "archive_destination": str(home / "Schreibtisch"),
        "user_context_log_source": f"{home}/Library/Logs/Wendmere Client/"}
    assert request["metadata"]["plugin_auth_token"] == ""
    assert request["metadata"]["plugin_id"] == "com.zarn.tessel-tray"
    tray.wait_line("Added request on sending archive generate initiate message to queue.")


def test_archive_click_waits_for_a_late_shell(spawn, tmp_path, home, desktop):
    tray = start_tray(spawn, home, desktop)
    tray.wait_line("retrieve_auth_token function called.")
    # The menu's texts reach the bus from the main loop, possibly after the stream's first line.
    wait_for(lambda: EN["CREATE_SUPPORT_ARCHIVE"] in tray.labels(), what="archive item")
    position = tray.labels().index(EN["CREATE_SUPPORT_ARCHIVE"])
    tray.click(position)
    tray.wait_line("send_archive_generate_initiate_message function called.")
    time.sleep(5)
    shell = BrokerShell(spawn, tmp_path)
    wait_for(lambda: any("archive_generate_initiate_message" in r for r in shell.requests()),
             timeout=30, what="archive request")
    tray.wait_line("Added request on sending archive generate initiate message to queue.")
    messages = tray.messages()
    assert messages.count("The stream/tx is not open!") >= 5
    assert messages.count("Maximum retry count reached. Unable to add message.") == 0


ABOUT = "^About Wendmere Client$"
NOTICES = "^Third-party Notices$"


def button_centre(window, tmp_path, text="View third-party notices"):
    """Where the page shows `text` (read from the screen), once it does."""
    def find():
        for line, words in ocr_lines(screenshot(tmp_path / "about.png", window)):
            if text in line:
                return (sum(w["x"] for w in words) // len(words), words[0]["y"])
        return None
    return wait_for(find, timeout=90, what=f"{text!r} on the screen")


def web_engine(pid):
    """The programs the process started that are WebKit's, and whether it loaded WebKit itself."""
    children = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except (OSError, ValueError):
            continue
        if int(stat[stat.rfind(")") + 2:].split()[1]) == pid and "WebKit" in argv0:
            children.append(os.path.basename(argv0))
    with open(f"/proc/{pid}/maps") as f:
        loaded = "libwebkit2gtk" in f.read()
    return sorted(children), loaded


def test_about_page_is_made_at_the_first_show(spawn, tmp_path, home, desktop):
    UserShell(spawn, tmp_path)
    tray = start_tray(spawn, home, desktop)
    tray.wait_line("Shell stream opened successfully with an initial message!")
    pid = tray.proc.proc.pid
    # Connected and idle: no web process, and the web engine is not even loaded.
    time.sleep(2)
    assert web_engine(pid) == ([], False)

    tray.click(tray.labels().index(EN["SHOW_ABOUT_WINDOW"]))
    window = wait_for(lambda: x_windows(ABOUT, visible_only=True), timeout=60,
                      what="about window")[0]
    # The first show has the whole about page, not an empty window.
    button_centre(window, tmp_path)
    text = [line for line, _ in ocr_lines(screenshot(tmp_path / "about.png", window))]
    assert "Wendmere Client" in text
    assert any(line.startswith("Version 1.0.2") for line in text)
    assert any(line.startswith("By using Wendmere Client, you agree to") for line in text)
    children, loaded = web_engine(pid)
    assert loaded and "WebKitWebProcess" in children


def test_about_window_shows_hides_and_keeps_its_notices(spawn, tmp_path, home, desktop):
    BrokerShell(spawn, tmp_path)
    tray = start_tray(spawn, home, desktop)
    tray.wait_line("Shell stream opened successfully with an initial message!")
    about_item = tray.labels().index(EN["SHOW_ABOUT_WINDOW"])
    tray.click(about_item)
    window = wait_for(lambda: x_windows(ABOUT, visible_only=True), timeout=60,
                      what="about window")[0]
    # Not resizable: its hints hold the page's size, the title bar comes on top.
    hints = xprop_hints(window)
    assert hints["minimum"][0] == 533 and hints["minimum"][1] >= 449
    assert hints["maximum"] == hints["minimum"]
    x, y = button_centre(window, tmp_path)
    assert colours(tmp_path / "about.png") > 1

    for _ in range(2):
        # No window manager: the notices window opens over the about window.
        subprocess.run(["xdotool", "windowraise", str(window)], check=True)
        subprocess.run(["xdotool", "mousemove", "--window", str(window), str(x), str(y),
                        "click", "1"], check=True)
        wait_for(lambda: x_windows(NOTICES, visible_only=True), timeout=60, what="notices")
        time.sleep(0.5)
    tray.wait_line("[JS] Showing an existing third party notices popup window.")
    assert len(x_windows(NOTICES)) == 1

    # The window manager's close: the notices close, the about window only hides.
    send_delete_window(window)
    wait_for(lambda: x_windows(ABOUT, visible_only=True) == [], what="about hidden")
    wait_for(lambda: x_windows(NOTICES) == [], what="notices closed")
    assert tray.proc.proc.poll() is None

    tray.click(about_item)
    assert wait_for(lambda: x_windows(ABOUT, visible_only=True), what="shown again") == [window]
    button_centre(window, tmp_path)
