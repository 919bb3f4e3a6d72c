"""Many Routes callers at once against the real daemon: afterwards the owner records in the
shell's storage and the kernel's table agree route for route, and the daemon still answers."""
import json
import os
import subprocess
import threading

import grpc

import networkmanager_pb2 as nm
import tessel_plugins_pb2 as tp
from conftest import SOCKET_DIR, binary, unary, wait_for

DAEMON = binary("network-manager", "vosk-qmx-plugin-network-manager")
SHELL = binary("tools", "standin_shell", "standin-shell")
LIFECYCLE_SOCKET = SOCKET_DIR + "com.zarn.network-manager.sock"
STORAGE = SOCKET_DIR + "standin-shell-storage.json"
ROUTES = "/tessel.plugins.networkmanager.Routes/"
# The plugin records routes of its own under its id; only the callers' records are compared.
OWNER_PREFIX = "NM-route-owner-load-"
GATEWAY = "192.0.2.1"
CALLERS = 50
ROUTES_PER_CALLER = 10
KEPT = range(ROUTES_PER_CALLER // 2, ROUTES_PER_CALLER)


def lifecycle(channel, method, request, response_type):
    response, _ = unary(channel, "/tessel.plugins.Lifecycle/" + method, request, response_type)
    return response


def caller(i, barrier, failures):
    name = f"load-{i}"
    try:
        with grpc.insecure_channel("[::1]:4322") as channel:
            grpc.channel_ready_future(channel).result(timeout=30)
            barrier.wait(timeout=60)
            for j in range(ROUTES_PER_CALLER):
                unary(channel, ROUTES + "AddRoute",
                      nm.AddRouteRequest(destination_cidr=f"10.{i}.{j}.0/24",
                                         interface_name="veth0", gateway=GATEWAY,
                                         caller_id=name), nm.AddRouteResponse)
            for j in range(ROUTES_PER_CALLER):
                if j in KEPT:
                    continue
                unary(channel, ROUTES + "DeleteRoute",
                      nm.DeleteRouteRequest(destination_cidr=f"10.{i}.{j}.0/24",
                                            interface_name="veth0", caller_id=name),
                      nm.DeleteRouteResponse)
    except Exception as e:  # reported by the main thread
        failures.append(f"{name}: {e!r}")


def kernel_routes():
    out = subprocess.run(["ip", "-j", "route", "show", "table", "main"], check=True,
                         capture_output=True, text=True).stdout
    return [r for r in json.loads(out) if r["dst"].startswith("10.")]


def test_concurrent_callers_keep_records_and_kernel_in_step(spawn):
    for command in ["ip link add veth0 type veth peer name veth1", "ip link set veth0 up",
                    "ip link set veth1 up", "ip addr add 192.0.2.2/24 dev veth0"]:
        subprocess.run(command.split(), check=True)
    shell = spawn([SHELL], name="shell")
    wait_for(lambda: "listening" in shell.output(), what="stand-in shell")
    daemon = spawn([DAEMON], name="daemon")
    wait_for(lambda: os.path.exists(LIFECYCLE_SOCKET), what="lifecycle socket")

    with grpc.insecure_channel("unix:" + LIFECYCLE_SOCKET) as ch:
        grpc.channel_ready_future(ch).result(timeout=20)
        assert lifecycle(ch, "Initialize", tp.InitializeRequest(),
                         tp.InitializeResponse).status_code == 200
        assert lifecycle(ch, "Activate", tp.ActivateRequest(),
                         tp.ActivateResponse).status_code == 200

        barrier = threading.Barrier(CALLERS)
        failures = []
        threads = [threading.Thread(target=caller, args=(i, barrier, failures))
                   for i in range(1, CALLERS + 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        assert not [t for t in threads if t.is_alive()], "callers did not finish"
        assert failures == []

        # Every call was answered after its record was written, so the file is final now.
        with open(STORAGE) as f:
            stored = json.load(f)["com.zarn.nm"]
        owned = {}
        for key, payload in stored.items():
            if not key.startswith(OWNER_PREFIX):
                continue
            for destination, request in json.loads(payload).items():
                assert destination not in owned, f"{destination} owned twice"
                owned[destination] = request
        expected = {f"10.{i}.{j}.0": {"destination": f"10.{i}.{j}.0", "netmask": 24,
                                      "device": "veth0", "gateway": GATEWAY,
                                      "caller_id": f"load-{i}"}
                    for i in range(1, CALLERS + 1) for j in KEPT}
        assert owned == expected
        assert sorted(key for key in stored if key.startswith(OWNER_PREFIX)) == \
            sorted(f"{OWNER_PREFIX}{i}" for i in range(1, CALLERS + 1))

        kernel = kernel_routes()
        destinations = [r["dst"] for r in kernel]
        assert len(destinations) == len(set(destinations)), "duplicate kernel routes"
        assert sorted(destinations) == sorted(f"{d}/24" for d in expected)
        assert all(r.get("gateway") == GATEWAY and r.get("dev") == "veth0" for r in kernel)

        heartbeat = lifecycle(ch, "Heartbeat", tp.HeartbeatRequest(), tp.HeartbeatResponse)
        assert (heartbeat.plugin_state, heartbeat.status) == (2, 1)
    assert daemon.proc.poll() is None
