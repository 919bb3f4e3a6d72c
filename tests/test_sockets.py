"""The daemon's two doors under other users and scarce descriptors: who may connect, what a flood
of idle connections leaves behind, and a Routes port that someone else holds."""
import json
import os
import resource
import shutil
import socket
import stat
import subprocess
import time

import grpc
import pytest

import tessel_plugins_pb2 as tp
from conftest import SOCKET_DIR, binary, unary, wait_for
from plugin_env import (DAEMON, LIFECYCLE_SOCKET, LOG_DIR, Plugin, setup_network,  # noqa: F401
                        teardown_network)

NOBODY = 65534
ROUTES_SERVER = binary("network-manager", "server", "routes_test_server")

# Run as NOBODY: opens `count` connections to [::1]:4322, says "held", keeps them until its
# standard input closes.
HOLDER = r'''
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.connect(("::1", 4322))
    held.append(s)
print("held", flush=True)
sys.stdin.read()
'''

# Run as NOBODY: one Heartbeat on the lifecycle socket, printed as "OK" or the failure.
LIFECYCLE_CLIENT = r'''
import sys
import grpc
import tessel_plugins_pb2 as tp
with grpc.insecure_channel("unix:" + sys.argv[1]) as channel:
    call = channel.unary_unary("/tessel.plugins.Lifecycle/Heartbeat",
                               request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=tp.HeartbeatResponse.FromString)
    try:
        call(tp.HeartbeatRequest(), timeout=10)
        print("OK")
    except grpc.RpcError as e:
        print(e.code().name)
'''


def as_nobody(*command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
            "/usr/bin/python3", *command]


def file_limit(pid):
    for line in open(f"/proc/{pid}/limits"):
        if line.startswith("Max open files"):
            return tuple(int(v) for v in line.split()[3:5])
    raise AssertionError("no open-file limit")


def limit_files(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def log_records():
    records = []
    for name in sorted(os.listdir(LOG_DIR)):
        if name.endswith(".json"):
            records += [json.loads(line) for line in open(LOG_DIR + name)]
    return records


def routes_answer(plugin, cidr):
    plugin.add_route(cidr, interface="veth0", gateway="10.0.0.2")
    plugin.delete_route(cidr, interface="veth0")


# 3 x 7,000 connections are more than the 16,384 descriptors the daemon may open here, so before
# other users' connections were closed at accept they exhausted them and ended the Routes server.
# Bounds: the holders keep ~21,000 client sockets (a few KiB of kernel memory each, under
# 100 MiB, plus some 15 MiB of Python per holder) and the daemon none for long. The whole test
# took 8-10 s plain and 9-12 s under ASan + UBSan on a loaded 8-core machine; the holders get
# 180 s to connect.
HOLDERS = 3
CONNECTIONS = 7_000
DAEMON_FILES = (1024, 16_384)


def test_idle_connections_of_another_user_leave_both_services_answering(spawn, tmp_path):
    setup_network()
    plugin = Plugin(spawn, tmp_path, daemon_preexec=limit_files(*DAEMON_FILES))
    try:
        # Raised to the hard limit at start.
        assert file_limit(plugin.daemon.proc.pid) == (DAEMON_FILES[1], DAEMON_FILES[1])
        assert plugin.life("Initialize").status_code == 200
        assert plugin.life("Activate").status_code == 200

        holders = [subprocess.Popen(as_nobody("-c", HOLDER, str(CONNECTIONS)),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                    preexec_fn=limit_files(CONNECTIONS + 100,
                                                           CONNECTIONS + 100))
                   for _ in range(HOLDERS)]
        try:
            deadline = time.monotonic() + 180
            for h in holders:
                line = h.stdout.readline()
                assert line.strip() == "held", h.poll()
                assert time.monotonic() < deadline
            # While they are held.
            assert plugin.heartbeat() == (2, 1)
            routes_answer(plugin, "10.61.0.0/16")
        finally:
            for h in holders:
                h.stdin.close()
            for h in holders:
                h.wait(timeout=60)

        assert plugin.heartbeat() == (2, 1)
        routes_answer(plugin, "10.62.0.0/16")
        warnings = [r["message"] for r in log_records() if r["level"] == "WARN"
                    and r.get("message", "").startswith("Closed a connection of uid 65534")]
        # One line at each power of ten, not one per connection.
        assert warnings[:2] == [
            "Closed a connection of uid 65534, who may not use this service (1 refusal so far)",
            "Closed a connection of uid 65534, who may not use this service (10 refusals so far)"]
        assert len(warnings) <= 6
        assert plugin.daemon.proc.poll() is None
    finally:
        plugin.close()
        teardown_network()


def test_other_users_cannot_drive_the_daemon_whatever_its_umask(spawn):
    # The daemon creates the socket and log folders itself, under the widest umask.
    shutil.rmtree("/Library/Application Support")
    daemon = spawn([DAEMON], name="daemon", preexec_fn=lambda: os.umask(0))
    try:
        wait_for(lambda: os.path.exists(LIFECYCLE_SOCKET), what="lifecycle socket")
        with grpc.insecure_channel("unix:" + LIFECYCLE_SOCKET) as channel:
            grpc.channel_ready_future(channel).result(timeout=20)
            assert stat.S_IMODE(os.stat(LIFECYCLE_SOCKET).st_mode) == 0o600
            for folder in ["/Library/Application Support", SOCKET_DIR,
                           "/var/log/Wendmere Client", LOG_DIR]:
                assert stat.S_IMODE(os.stat(folder).st_mode) == 0o755, folder
            for name in os.listdir(LOG_DIR):
                assert stat.S_IMODE(os.stat(LOG_DIR + name).st_mode) == 0o644, name

            def heartbeat_as_nobody():
                done = subprocess.run(as_nobody("-c", LIFECYCLE_CLIENT, LIFECYCLE_SOCKET),
                                      capture_output=True, text=True, timeout=60,
                                      env=dict(os.environ, HOME="/"))
                assert done.returncode == 0, done.stderr
                return done.stdout.strip()

            # The socket's mode keeps the other user out...
            assert heartbeat_as_nobody() == "UNAVAILABLE"
            # ...and so does the daemon's own check of its peer, should the mode be opened.
            os.chmod(LIFECYCLE_SOCKET, 0o666)
            assert heartbeat_as_nobody() == "UNAVAILABLE"
            wait_for(lambda: any(r.get("message", "").startswith("Closed a connection of uid 65534")
                                 for r in log_records()),
                     what="refusal record")

            r, _ = unary(channel, "/tessel.plugins.Lifecycle/Heartbeat", tp.HeartbeatRequest(),
                         tp.HeartbeatResponse)
            assert (r.plugin_state, r.status) == (0, 1)
        assert daemon.proc.poll() is None
    finally:
        daemon.stop()
        os.makedirs(SOCKET_DIR + "User", exist_ok=True)


def test_routes_port_held_by_another_user_ends_the_daemon(spawn):
    other = spawn(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                   ROUTES_SERVER, "[::1]:4322", "0", str(NOBODY)], name="other")
    with grpc.insecure_channel("[::1]:4322") as channel:
        grpc.channel_ready_future(channel).result(timeout=20)

    daemon = spawn([DAEMON], name="daemon")
    assert daemon.proc.wait(timeout=30) == 1
    text = "Failed to bind the routes server to [::1]:4322: Address already in use (os error 98)"
    assert "Error: " + text in daemon.output()
    errors = [r for r in log_records() if r["level"] == "ERROR"]
    assert [r.get("message") for r in errors] == [text]
    assert errors[0]["target"] == "vosk_qmx_plugin_network_manager::server::routes"
    # The server on the port was never handed a request.
    assert [line for line in other.output().splitlines() if line.endswith("}")] == []
    assert other.proc.poll() is None


def test_running_out_of_descriptors_only_pauses_accepting(spawn, tmp_path):
    # UBSan's dynamic-type check probes memory through a pipe, which it cannot make while the
    # process has no descriptor left, and then takes every object for an invalid one.
    with open(DAEMON, "rb") as f:
        if b"__ubsan_handle_dynamic_type_cache_miss" in f.read():
            pytest.skip("UBSan cannot check types in a process without free descriptors")
    setup_network()
    # Few enough descriptors that a root client can use them all up with connections.
    plugin = Plugin(spawn, tmp_path, daemon_preexec=limit_files(128, 128))
    try:
        assert plugin.life("Initialize").status_code == 200
        assert plugin.life("Activate").status_code == 200
        # Root's own connections, which the daemon serves, each holding one of its descriptors.
        held = []
        for _ in range(200):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(LIFECYCLE_SOCKET)
            held.append(s)
        plugin.wait_for_log("Failed to accept a connection: Too many open files (os error 24)")
        for s in held:
            s.close()
        # Once the daemon has let go of the closed connections, everything answers again.
        wait_for(lambda: len(os.listdir(f"/proc/{plugin.daemon.proc.pid}/fd")) < 100,
                 what="descriptors released")
        routes_answer(plugin, "10.63.0.0/16")
        assert plugin.heartbeat() == (2, 1)
        plugin.wait_for_log("Accepting connections again after ")
        assert plugin.daemon.proc.poll() is None
    finally:
        plugin.close()
        teardown_network()
