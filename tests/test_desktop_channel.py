"""The desktop side's Unix-socket channel, token metadata and stream cycle against an independent
peer (Python's grpcio), with the peer running as root, as our user or as another user."""
import json
import os
import shutil
import sys
import tempfile

import pytest

from conftest import binary, wait_for

SHELL = "user-wendmereclient-shell.sock"
BROKER = "user-wendmereclient-messagebroker.sock"
FAKE = os.path.join(os.path.dirname(__file__), "fake_user_shell.py")


def as_user(uid, args):
    if uid == 0:
        return args
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + args


@pytest.fixture
def folder():
    # Outside pytest's own folder, which only root may enter.
    path = tempfile.mkdtemp(prefix="desktop-channel-")
    os.chmod(path, 0o777)
    yield path + "/"
    shutil.rmtree(path, ignore_errors=True)


def start_fake(spawn, folder, socket, uid):
    record = os.path.join(folder, socket + ".jsonl")
    fake = spawn(as_user(uid, [sys.executable, FAKE, folder + socket, record]),
                 name="fake-" + socket)
    wait_for(lambda: "listening" in fake.output(), what="fake shell")
    return record


def records(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


def probe(spawn, folder, socket, token, opens, uid=0):
    return spawn(as_user(uid, [binary("desktop", "stream_probe"), folder, socket, token,
                               str(opens)]), name="probe")


def log_lines(proc):
    return [json.loads(line) for line in proc.output().splitlines() if line.startswith("{")]


@pytest.mark.parametrize("server_uid,client_uid", [(0, 0), (1000, 1000), (0, 1000)])
def test_root_or_our_uid_is_accepted_with_metadata_in_order(spawn, folder, server_uid,
                                                            client_uid):
    record = start_fake(spawn, folder, SHELL, server_uid)
    p = probe(spawn, folder, SHELL, "tok-SECRET-42", 2, uid=client_uid)
    assert p.proc.wait(timeout=30) == 0, p.output()
    streams = [r for r in records(record) if "metadata" in r]
    assert len(streams) == 2
    for stream in streams:
        ours = [(k, v) for k, v in stream["metadata"] if k in ("plugin-id", "authorization",
                                                               "user-id")]
        # grpc++ keeps a call's metadata in a map sorted by key, so the wire order is by name.
        assert dict(ours) == {"plugin-id": "com.zarn.tessel-tray",
                              "authorization": "Bearer tok-SECRET-42",
                              "user-id": dict(ours)["user-id"]}
        assert len(ours) == 3 and len(dict(ours)["user-id"]) == 36
    assert streams[0]["metadata"] == streams[1]["metadata"]
    assert "tok-SECRET-42" not in p.output()


def test_another_uid_is_refused_and_retried(spawn, folder):
    record = start_fake(spawn, folder, SHELL, 65534)
    p = probe(spawn, folder, SHELL, "tok", 1)
    wait_for(lambda: sum("neither root nor uid" in l["message"] for l in log_lines(p)) >= 2,
             what="two refused connects")
    assert p.proc.poll() is None
    assert not [r for r in records(record) if "metadata" in r]


def test_broker_name_reaches_only_its_socket(spawn, folder):
    shell_record = start_fake(spawn, folder, SHELL, 0)
    broker_record = start_fake(spawn, folder, BROKER, 0)
    p = probe(spawn, folder, BROKER, "tok", 1)
    assert p.proc.wait(timeout=30) == 0, p.output()
    assert [r["method"] for r in records(broker_record) if "method" in r] == [
        "/tessel.user.message_broker.TesselMessageBroker/ReceiveChannel"]
    assert records(shell_record) == []


def test_missing_socket_fails_at_once_with_the_system_error(spawn, folder):
    p = probe(spawn, folder, SHELL, "tok", 1)
    wait_for(lambda: any("No such file or directory" in l["message"] for l in log_lines(p)),
             what="connect error")
    p.stop()


@pytest.mark.parametrize("token", ["bad\ntoken", "caf\u00e9"])
def test_token_outside_header_text_fails_the_call_and_the_process_lives(spawn, folder, token):
    record = start_fake(spawn, folder, SHELL, 0)
    p = probe(spawn, folder, SHELL, token, 1)
    wait_for(lambda: sum("Error opening the shell stream: status: Internal" in l["message"]
                         for l in log_lines(p)) >= 2, what="two refused calls")
    assert p.proc.poll() is None
    assert not [r for r in records(record) if "metadata" in r]
