"""Many Routes callers at once against the real daemon: afterwards the owner records in the
shell's storage and the kernel's table agree route for route, and the daemon still answers."""
import json
import threading

import grpc

import networkmanager_pb2 as nm
from conftest import unary
from plugin_env import plugin, sh  # noqa: F401

ROUTES = "/tessel.plugins.networkmanager.Routes/"
# The plugin records routes of its own under its id; only the callers' records are compared.
OWNER_PREFIX = "NM-route-owner-load-"
GATEWAY = "10.0.0.2"
CALLERS = 50
ROUTES_PER_CALLER = 10
KEPT = range(ROUTES_PER_CALLER // 2, ROUTES_PER_CALLER)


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
    """The callers' routes: 10.<i>.<j>.0/24 with i from 1, not the veth's own 10.0.0.0/24."""
    routes = json.loads(sh("ip", "-j", "route", "show", "table", "main"))
    return [r for r in routes if r["dst"].startswith("10.") and r["dst"] != "10.0.0.0/24"]


def test_concurrent_callers_keep_records_and_kernel_in_step(plugin):
    assert plugin.life("Initialize").status_code == 200
    assert plugin.life("Activate").status_code == 200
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
    stored = plugin.storage()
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

    assert plugin.heartbeat() == (2, 1)
    assert plugin.daemon.proc.poll() is None
