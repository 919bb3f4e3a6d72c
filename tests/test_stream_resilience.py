"""The desktop programs' streams against a shell that misbehaves: a broker that ends its stream
right after a message, a shell that ends every stream at once, a shell socket that never accepts.
The real tray and main window on a virtual display with a private session bus."""
import json
import os
import signal
import socket
import subprocess
import time

from conftest import wait_for
from desktop_env import UserShell, x_windows
from main_window_env import REAL_PROGRAM, TITLE, MainWindow
from tray_env import BrokerShell, start_tray, sync, when

SOCKET_FOLDER = "/Library/Application Support/Wendmere Client/User/"


def bubbles(desktop):
    """Notify calls that made a new bubble: those that replace none (replaces-id 0)."""
    return [line for line in desktop.notifies() if line.split(" Notify ", 1)[1].split(" ")[1] == "0"]


def test_broker_message_then_end_leaves_the_next_stream_served(spawn, tmp_path, home, desktop):
    shell = BrokerShell(spawn, tmp_path)
    tray = start_tray(spawn, home, desktop)
    tray.wait_line("TMB stream opened successfully!")
    shell.broker(sync("n1", "NOTIFICATION", json.dumps({"title": "One", "body": "first"})),
                 {"end": True})
    tray.wait_line("TMB stream closed.")
    closed = next(r for r in tray.records() if r["message"] == "TMB stream closed.")
    wait_for(lambda: tray.messages().count("TMB stream opened successfully!") == 2, timeout=5,
             what="the broker stream back")
    reopened = [r for r in tray.records() if r["message"] == "TMB stream opened successfully!"][1]
    assert when(reopened) - when(closed) < 5
    shell.broker(sync("n2", "NOTIFICATION", json.dumps({"title": "Two", "body": "second"})))
    wait_for(lambda: any('"Two" "second"' in n for n in desktop.notifies()),
             what="the second notification")
    # The reply goes out after the notification is shown.
    wait_for(lambda: any(r.get("message_id") == "n2" for r in shell.replies()),
             what="the reply to the second message")
    assert tray.messages().count("Maximum retry count reached. Unable to add message.") == 0


def test_flapping_shell_raises_few_bubbles_and_little_log(spawn, tmp_path, home, desktop):
    shell = UserShell(spawn, tmp_path)
    connected = {"send": {"connectionStatusResponse": {"oztaPluginStatus": {
        "overallConnectionStatus": "Connected"}}}}
    # Far more flaps than 10 s allow either program.
    for _ in range(200):
        shell.script(connected, {"end": True})
    tray = start_tray(spawn, home, desktop)
    app = MainWindow(spawn, home, program=REAL_PROGRAM)
    opened = "Shell stream opened successfully with an initial message!"
    tray.wait_line(opened, timeout=90)
    wait_for(lambda: "Stream opened successfully with an initial message!" in app.messages(),
             timeout=90, what="the main window's first stream")
    start_size = app.log_path.stat().st_size
    time.sleep(10)
    assert len(bubbles(desktop)) <= 10, desktop.notifies()
    assert app.log_path.stat().st_size - start_size < 200_000
    # Both kept reopening, at a pace.
    assert 2 <= tray.messages().count(opened) <= 8
    assert 2 <= app.messages().count("Stream opened successfully with an initial message!") <= 8
    assert any(m.startswith("The stream ended soon after it opened; opening it again in ")
               for m in tray.messages())


def fill_listen_queue(path):
    """A socket at `path` that never accepts, its listen queue full."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(0)
    waiting = [listener]
    while True:
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.setblocking(False)
        try:
            client.connect(path)
        except BlockingIOError:
            client.close()
            return waiting
        waiting.append(client)


def test_full_listen_queue_keeps_both_tray_streams_trying_and_quitting_quick(spawn, tmp_path,
                                                                             home, desktop):
    held = fill_listen_queue(SOCKET_FOLDER + "user-wendmereclient-shell.sock")
    held += fill_listen_queue(SOCKET_FOLDER + "user-wendmereclient-messagebroker.sock")
    tray = start_tray(spawn, home, desktop)
    app = MainWindow(spawn, home, program=REAL_PROGRAM)
    tray.wait_line("retrieve_auth_token function called.", count=2)
    failed = "Failed to connect to server while retrieving auth token: "
    wait_for(lambda: sum(m.startswith(failed) for m in tray.messages()) >= 4, timeout=30,
             what="four failed connects")
    failures = [r for r in tray.records() if r["message"].startswith(failed)]
    assert "Connection timed out" in failures[0]["message"]
    # Both streams were connecting at once: neither waited behind the other's token lock.
    assert when(failures[1]) - when(failures[0]) < 1.0
    assert "Attempting to open UDS channel." in app.messages()

    tray.proc.proc.send_signal(signal.SIGTERM)
    tray.proc.proc.wait(timeout=2)

    window = wait_for(lambda: x_windows(TITLE, visible_only=True), timeout=90, what="window")[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True)
    assert app.proc.proc.wait(timeout=2) == 0

    # And SIGTERM ends the main window just as quickly.
    again = MainWindow(spawn, home, name="app2", program=REAL_PROGRAM)
    wait_for(lambda: "Attempting to open UDS channel." in again.messages(), timeout=90,
             what="second main window connecting")
    again.proc.proc.send_signal(signal.SIGTERM)
    again.proc.proc.wait(timeout=2)
    for s in held:
        s.close()
