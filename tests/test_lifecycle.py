"""The real daemon driven through its lifecycle socket by an independent client."""
import datetime
import json
import os
import re
import signal
import subprocess
import time

import grpc
import pytest

import tessel_plugins_pb2 as tp
from conftest import SOCKET_DIR, binary, unary, wait_for
from plugin_env import daemon  # noqa: F401

LIFECYCLE_SOCKET = SOCKET_DIR + "com.zarn.network-manager.sock"
LOG_DIR = "/var/log/Wendmere Client/NetworkManager/"
OK_TEXT = "Network manager successfully processed the request"
DAEMON = binary("network-manager", "vosk-qmx-plugin-network-manager")


def call(channel, method, request, response_type):
    response, _ = unary(channel, "/tessel.plugins.Lifecycle/" + method, request, response_type)
    return response


def heartbeat(channel):
    r = call(channel, "Heartbeat", tp.HeartbeatRequest(), tp.HeartbeatResponse)
    return r.plugin_state, r.status


def log_lines(suffix):
    """Every line of the hourly files with this suffix, oldest hour first: a run can cross an
    hour."""
    names = sorted(n for n in os.listdir(LOG_DIR) if n.endswith(suffix))
    hour = re.compile(r"^qmx-plugin-network-manager\.\d{4}-\d{2}-\d{2}-\d{2}\." + suffix + "$")
    assert names and all(hour.match(n) for n in names), names
    return [line for n in names for line in open(LOG_DIR + n).read().splitlines()]


def test_whole_life_and_logs(daemon):
    proc, ch = daemon
    assert heartbeat(ch) == (0, 1)

    for method, request, response_type, state in [
            ("Initialize", tp.InitializeRequest(), tp.InitializeResponse, 1),
            ("Activate", tp.ActivateRequest(), tp.ActivateResponse, 2)]:
        r = call(ch, method, request, response_type)
        assert (r.status_code, r.message) == (200, OK_TEXT)
        assert heartbeat(ch) == (state, 1)

    with pytest.raises(grpc.RpcError) as err:
        call(ch, "Initialize", tp.InitializeRequest(), tp.InitializeResponse)
    assert err.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert err.value.details() == \
        "No transition found from state [Active] on event InitializeRequest"
    assert heartbeat(ch) == (2, 1)

    # Shutdown while active is answered the same but changes nothing: the machine stays Active,
    # so the Deactivate below is still accepted (it would not be from the shutting-down state).
    r = call(ch, "Shutdown", tp.ShutdownRequest(), tp.ShutdownResponse)
    assert (r.status_code, r.message) == (200, "Shutting down...")
    assert heartbeat(ch) == (2, 1)

    r = call(ch, "Deactivate", tp.DeactivateRequest(), tp.DeactivateResponse)
    assert (r.status_code, r.message) == (200, OK_TEXT)
    assert heartbeat(ch) == (4, 1)

    with pytest.raises(grpc.RpcError) as err:
        call(ch, "Activate", tp.ActivateRequest(), tp.ActivateResponse)
    assert err.value.details() == "No transition found from state [Inactive] on event ActivateRequest"

    call(ch, "Shutdown", tp.ShutdownRequest(), tp.ShutdownResponse)
    accepted = time.monotonic()
    assert proc.proc.wait(timeout=90) == 0
    elapsed = time.monotonic() - accepted
    # The shutdown timer fires at the first 10 s tick at or after 10 s, so the process cannot
    # end sooner (1 s allowed for the call's return). It ends by 20 s on an idle machine; the
    # upper bound is wide because a loaded or sanitized run can delay the tick and the log flush,
    # and the unit tests of the timers check the exact schedule on a manual clock.
    assert 9 <= elapsed <= 60, elapsed

    text_lines = log_lines("log")
    json_lines = log_lines("json")
    # The newest file is the current UTC hour's (or the one before, right at an hour's turn).
    now = datetime.datetime.now(datetime.timezone.utc)
    newest = max(n for n in os.listdir(LOG_DIR) if n.endswith(".json"))
    assert newest[len("qmx-plugin-network-manager."):-len(".json")] in (
        now.strftime("%Y-%m-%d-%H"),
        (now - datetime.timedelta(hours=1)).strftime("%Y-%m-%d-%H"))
    assert text_lines[-1].endswith("Terminating...")
    assert json.loads(json_lines[-1])["message"] == "Terminating..."

    # Every JSON line parses with jq, keys in order.
    jq = subprocess.run(["jq", "-c", "keys_unsorted"], input="\n".join(json_lines), text=True,
                        capture_output=True, check=True)
    for keys in jq.stdout.splitlines():
        keys = json.loads(keys)
        assert keys[:2] == ["timestamp", "level"] and keys[-3:] == ["target", "filename",
                                                                    "line_number"]
    records = [json.loads(line) for line in json_lines]
    assert not [r for r in records if r["level"] in ("TRACE", "DEBUG")]
    messages = [r.get("message") for r in records]
    assert "Starting QmxPlugin-NetworkManager" in messages
    assert "Entered state [Inactive]." in messages
    warn = [r for r in records if r["level"] == "WARN"]
    assert warn and all(set(r) == {"timestamp", "level", "msg", "target", "filename",
                                   "line_number"} for r in warn)
    assert any(' WARN ' in l and 'msg="No transition found from state [Active] on event '
               'InitializeRequest"' in l for l in text_lines)


def test_stale_socket_is_replaced(spawn):
    os.makedirs(SOCKET_DIR, exist_ok=True)
    if os.path.lexists(LIFECYCLE_SOCKET):
        os.unlink(LIFECYCLE_SOCKET)
    open(LIFECYCLE_SOCKET, "w").close()
    spawn([DAEMON], name="daemon")
    wait_for(lambda: os.path.isdir(LOG_DIR) and any(
        "Removed existing socket file: " + LIFECYCLE_SOCKET in l for l in log_lines("log")),
        what="removal record")
    with grpc.insecure_channel("unix:" + LIFECYCLE_SOCKET) as ch:
        grpc.channel_ready_future(ch).result(timeout=20)
        assert heartbeat(ch) == (0, 1)


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_while_active_writes_logs_and_exits_zero(daemon, stop_signal):
    proc, ch = daemon
    for method, request, response_type in [
            ("Initialize", tp.InitializeRequest(), tp.InitializeResponse),
            ("Activate", tp.ActivateRequest(), tp.ActivateResponse)]:
        call(ch, method, request, response_type)
    assert heartbeat(ch) == (2, 1)

    proc.proc.send_signal(stop_signal)
    assert proc.proc.wait(timeout=30) == 0
    name = signal.Signals(stop_signal).name
    text_lines = log_lines("log")
    json_lines = log_lines("json")
    # Other threads may log while the signal is taken (a broker channel retry, say), before or
    # after it: the signal's two lines come in order, and the signal's own task writes last.
    signal_task = "network-manager/daemon.cpp"
    # The hour's files hold the earlier tests' runs too: this run ends at the last such line.
    end = max(i for i, line in enumerate(text_lines) if line.endswith("Terminating..."))
    assert signal_task in text_lines[end]
    assert any(line.endswith(f"Received {name}.") for line in text_lines[:end])
    assert not any(signal_task in line for line in text_lines[end + 1:])
    records = [json.loads(line) for line in json_lines]
    messages = [r.get("message") for r in records]
    end = len(messages) - 1 - messages[::-1].index("Terminating...")
    assert f"Received {name}." in messages[:end] and records[end]["filename"] == signal_task
    assert not any(r.get("filename") == signal_task for r in records[end + 1:])
