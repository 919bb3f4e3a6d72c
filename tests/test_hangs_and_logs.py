"""The real daemon against peers and tools that never answer, a full log disk and hostile caller
texts: lifecycle calls and route changes still answer within the built-in bounds (30 s for a call
to the shell, 10 s for a system tool), and the log files stay one whole record a line."""
import errno
import json
import os
import re
import socket
import stat
import subprocess
import threading
import time
from concurrent import futures

import grpc
import pytest

import networkmanager_pb2 as nm
import tessel_plugins_pb2 as tp
import tessel_shell_pb2 as shell_pb
from conftest import SOCKET_DIR, binary, unary, wait_for
from plugin_env import LIFECYCLE_SOCKET, LOG_DIR, ROUTES, daemon, plugin  # noqa: F401

SHELL_SOCKET = SOCKET_DIR + "wendmereclient-shell.sock"
BROKER_SOCKET = SOCKET_DIR + "wendmereclient-messagebroker.sock"
SCUTIL = binary("network-manager", "libexec", "scutil")
CALL_DEADLINE = 30
TOOL_LIMIT = 10
# What a loaded machine may add to a bound before the answer arrives.
MARGIN = 20
TIMESTAMP = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z"
TEXT_LINE = re.compile("^" + TIMESTAMP + r" (TRACE|DEBUG| INFO| WARN|ERROR) \S+:\d+: ")


def life(channel, method, timeout=30):
    request = getattr(tp, method + "Request")()
    response = getattr(tp, method + "Response")
    return unary(channel, "/tessel.plugins.Lifecycle/" + method, request, response,
                 timeout=timeout)[0]


def life_async(channel, method, timeout):
    call = channel.unary_unary("/tessel.plugins.Lifecycle/" + method,
                               request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=getattr(tp, method + "Response").FromString)
    return call.future(getattr(tp, method + "Request")(), timeout=timeout)


def heartbeat(channel):
    r = life(channel, "Heartbeat", timeout=5)
    return r.plugin_state, r.status


def routes_call(method, request, response, timeout):
    with grpc.insecure_channel(ROUTES) as channel:
        return unary(channel, "/tessel.plugins.networkmanager.Routes/" + method, request,
                     response, timeout=timeout)


def log_texts(suffix):
    lines = []
    for name in sorted(os.listdir(LOG_DIR)):
        if name.endswith(suffix):
            with open(LOG_DIR + name, "rb") as f:
                lines += f.read().decode(errors="replace").splitlines()
    return lines


def json_messages():
    return [json.loads(l).get("message", "") for l in log_texts(".json")]


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class SilentSocket:
    """A Unix socket whose connections are accepted and held, and never read or answered."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


class StuckStorageShell:
    """The shell's services over gRPC: tokens are given at once, storage calls are never
    answered (each handler waits until its caller gives up)."""

    def __init__(self):
        self.calls = []
        self.released = threading.Event()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
        auth = grpc.unary_unary_rpc_method_handler(
            self._token, request_deserializer=shell_pb.PluginTokenRequest.FromString,
            response_serializer=shell_pb.PluginTokenResponse.SerializeToString)
        store = grpc.unary_unary_rpc_method_handler(
            self._stuck("StoreData", shell_pb.StoreDataResponse),
            request_deserializer=shell_pb.StoreDataRequest.FromString,
            response_serializer=shell_pb.StoreDataResponse.SerializeToString)
        retrieve = grpc.unary_unary_rpc_method_handler(
            self._stuck("RetrieveData", shell_pb.RetrieveDataResponse),
            request_deserializer=shell_pb.RetrieveDataRequest.FromString,
            response_serializer=shell_pb.RetrieveDataResponse.SerializeToString)
        self.server.add_generic_rpc_handlers([
            grpc.method_handlers_generic_handler("tessel.shell.AuthService",
                                                 {"GetPluginToken": auth}),
            grpc.method_handlers_generic_handler("tessel.shell.StorageService",
                                                 {"StoreData": store, "RetrieveData": retrieve}),
        ])
        self.server.add_insecure_port("unix:" + SHELL_SOCKET)
        self.server.start()

    def _token(self, request, context):
        self.calls.append("GetPluginToken")
        return shell_pb.PluginTokenResponse(plugin_auth_token="token")

    def _stuck(self, name, response):
        def handler(request, context):
            self.calls.append(name)
            while context.is_active() and not self.released.is_set():
                time.sleep(0.05)
            return response()
        return handler

    def close(self):
        self.released.set()
        self.server.stop(0)


@pytest.fixture
def silent_shell():
    sockets = [SilentSocket(SHELL_SOCKET), SilentSocket(BROKER_SOCKET)]
    yield
    for s in sockets:
        s.close()
    for path in (SHELL_SOCKET, BROKER_SOCKET):
        os.unlink(path)


@pytest.fixture
def stuck_storage_shell():
    silent = SilentSocket(BROKER_SOCKET)
    shell = StuckStorageShell()
    yield shell
    shell.close()
    silent.close()
    for path in (SHELL_SOCKET, BROKER_SOCKET):
        if os.path.exists(path):
            os.unlink(path)


def test_a_shell_that_never_answers_does_not_hold_up_the_lifecycle(silent_shell, daemon):
    proc, ch = daemon
    assert life(ch, "Initialize").status_code == 200
    # Activation asks the shell for a token; the shell takes the call and never answers.
    activate = life_async(ch, "Activate", timeout=CALL_DEADLINE + MARGIN)
    time.sleep(1)
    assert heartbeat(ch) == (1, 1)
    assert activate.result().status_code == 200
    assert any(m.startswith("Failed to get plugin token.") for m in json_messages())

    assert life(ch, "Deactivate", timeout=2 * CALL_DEADLINE + MARGIN).status_code == 200
    assert heartbeat(ch) == (4, 1)
    # The shutdown timer still ends the process.
    life(ch, "Shutdown")
    assert proc.proc.wait(timeout=20 + MARGIN) == 0


def test_storage_that_never_answers_does_not_hold_up_route_changes(stuck_storage_shell,
                                                                   daemon):
    _, ch = daemon
    life(ch, "Initialize")
    assert life(ch, "Activate", timeout=CALL_DEADLINE + MARGIN).status_code == 200
    assert "StoreData" in stuck_storage_shell.calls or "RetrieveData" in stuck_storage_shell.calls

    # The owner record cannot be read: the daemon itself refuses the request once the storage
    # call has timed out.
    with pytest.raises(grpc.RpcError) as err:
        routes_call("AddRoute", nm.AddRouteRequest(destination_cidr="10.77.0.0/16",
                                                   interface_name="lo", caller_id="c1"),
                    nm.AddRouteResponse, timeout=CALL_DEADLINE + MARGIN)
    assert (err.value.code(), err.value.details()) == (
        grpc.StatusCode.INTERNAL, "Failed to add a route: Failed to record route owner.")

    assert life(ch, "Deactivate", timeout=2 * CALL_DEADLINE + MARGIN).status_code == 200
    assert heartbeat(ch) == (4, 1)


@pytest.fixture
def hung_scutil(tmp_path):
    """scutil replaced, in this mount namespace only, by a tool that records its pid and never
    ends."""
    pids = tmp_path / "scutil-pids"
    script = tmp_path / "scutil"
    script.write_text(f"#!/bin/sh\necho $$ >> {pids}\nexec sleep 600\n")
    script.chmod(stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    subprocess.run(["mount", "--bind", str(script), SCUTIL], check=True)
    yield pids
    subprocess.run(["umount", SCUTIL], check=True)


def test_a_hung_tool_is_killed_and_counts_as_failed(plugin, hung_scutil):
    plugin.life("Initialize")
    plugin.life("Activate")
    # The route goes in; the DNS fix that follows runs scutil twice, each killed at the limit.
    routes_call("AddRoute", nm.AddRouteRequest(destination_cidr="10.66.0.0/16",
                                               interface_name="veth0", gateway="10.0.0.2",
                                               caller_id="c1"),
                nm.AddRouteResponse, timeout=2 * TOOL_LIMIT + MARGIN)
    pids = [int(p) for p in hung_scutil.read_text().split()]
    assert len(pids) == 2
    assert not any(running(p) for p in pids)
    # The log is written by its own thread: the lines may land just after the reply.
    def killed():
        return [m for m in plugin.log_messages() if m and m.endswith("and was killed")]
    wait_for(lambda: len(killed()) >= 2, what="both kill lines")
    assert killed() == ["scutil | grep did not finish within 10 s and was killed",
                        "scutil did not finish within 10 s and was killed"]

    with grpc.insecure_channel("unix:" + LIFECYCLE_SOCKET) as ch:
        assert life(ch, "Deactivate", timeout=2 * TOOL_LIMIT + MARGIN).status_code == 200
    pids = [int(p) for p in hung_scutil.read_text().split()]
    assert len(pids) == 4
    assert not any(running(p) for p in pids)


@pytest.fixture
def small_var_log():
    """A small file system over /var/log for this test only."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", "/var/log"], check=True)
    yield "/var/log"
    subprocess.run(["umount", "-l", "/var/log"], check=True)


def fill(folder):
    """Takes every free block of the file system; returns the filler's path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for size in (65536, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError as e:
                assert e.errno == errno.ENOSPC
    return path


def test_log_lines_stay_whole_when_the_disk_fills_and_frees(small_var_log, daemon):
    _, ch = daemon
    for _ in range(5):
        heartbeat(ch)
    filler = fill(small_var_log)
    # Each heartbeat is one record in each file; they soon meet the full disk mid-line.
    for _ in range(300):
        heartbeat(ch)
    os.unlink(filler)
    for _ in range(5):
        heartbeat(ch)
    wait_for(lambda: any(m.startswith("Dropped ") for m in json_messages()),
             what="the report of the lost lines")

    records = [json.loads(l) for l in log_texts(".json")]
    notices = [r for r in records if r.get("message", "").startswith("Dropped ")]
    assert len(notices) == 1
    assert notices[0]["level"] == "WARN"
    assert re.fullmatch(r"Dropped [1-9]\d* log lines that could not be written: "
                        r"No space left on device \(os error 28\)", notices[0]["message"])

    text = log_texts(".log")
    for line in text:
        assert TEXT_LINE.match(line), line
        assert len(re.findall(TIMESTAMP, line)) == 1, line
    assert sum(1 for l in text if "Dropped " in l) == 1


def test_caller_texts_cannot_forge_log_lines_or_crowd_out_the_error(plugin):
    plugin.life("Initialize")
    plugin.life("Activate")
    forged = "2026-12-14T22:05:09.123456Z ERROR forged.cpp:1: forged record"
    routes_call("AddRoute", nm.AddRouteRequest(destination_cidr="10.55.0.0/16",
                                               interface_name="veth0", gateway="10.0.0.2",
                                               caller_id="c1\n" + forged),
                nm.AddRouteResponse, timeout=30)
    text = log_texts(".log")
    assert any("c1\\n" + forged in l for l in text)
    assert not any(l.startswith(forged) for l in text)
    assert any(m.endswith("c1\n" + forged) for m in json_messages())

    # A long text from the caller is cut in the refusal, which still names the fault, and in
    # the log lines.
    long_text = "x" * 200_000
    with pytest.raises(grpc.RpcError) as err:
        routes_call("AddRoute", nm.AddRouteRequest(destination_cidr="10.55.0.0/16",
                                                   interface_name="veth0", gateway=long_text,
                                                   caller_id=long_text),
                    nm.AddRouteResponse, timeout=30)
    assert (err.value.code(), err.value.details()) == (
        grpc.StatusCode.INTERNAL,
        "Failed to add a route: Invalid IP address: " + "x" * 256 + "...[199744 more bytes]")
    assert all(len(l) < 4096 for l in log_texts(".log"))
