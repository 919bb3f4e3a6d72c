"""The kernel table saved on activation and put back on deactivation, on the real kernel: routes
told apart by their metric, and a daemon killed while active whose successor still brings back
the table from before the first activation."""
import json
import os
import threading

import grpc
import pytest

from conftest import unary, wait_for
from plugin_env import DAEMON, LIFECYCLE_SOCKET, plugin, sh  # noqa: F401
import tessel_plugins_pb2 as tp


def table_with_metrics():
    """Both families' main tables as (destination, gateway, device, metric, hops), sorted."""
    out = []
    for family in ("-4", "-6"):
        for r in json.loads(sh("ip", family, "-j", "route", "show", "table", "main")):
            if r.get("type", "unicast") != "unicast":
                continue
            hops = tuple((h.get("gateway"), h.get("dev"), h.get("weight"))
                         for h in r.get("nexthops", []))
            out.append((r["dst"], r.get("gateway"), r.get("dev"), r.get("metric", 0), hops))
    return sorted(out, key=repr)


def routes_to(cidr):
    return json.loads(sh("ip", "-j", "route", "show", "table", "main", cidr))


def test_restore_and_add_tell_routes_apart_by_metric(plugin):
    sh("ip", "route", "del", "default")
    sh("ip", "route", "add", "default", "via", "10.0.0.2", "metric", "100")
    sh("ip", "route", "add", "10.88.0.0/16", "via", "10.0.0.2", "metric", "100")
    sh("ip", "route", "add", "10.46.0.0/16", "nexthop", "via", "10.0.0.2", "weight", "1",
       "nexthop", "via", "10.0.0.3", "weight", "2")
    before = table_with_metrics()
    plugin.life("Initialize")
    plugin.life("Activate")
    assert plugin.heartbeat() == (2, 1)

    # Same gateway and device: only the metric sets the new default route apart.
    sh("ip", "route", "add", "default", "via", "10.0.0.2", "metric", "600")
    # A route of the stored table removed behind the plugin's back comes back whole.
    sh("ip", "route", "del", "10.46.0.0/16")

    with pytest.raises(grpc.RpcError) as err:
        plugin.add_route("10.88.0.0/16", "veth0", "10.0.0.2")
    assert err.value.code() == grpc.StatusCode.INTERNAL
    plugin.wait_for_log("File exists (os error 17)")
    assert [r.get("metric") for r in routes_to("10.88.0.0/16")] == [100]

    plugin.life("Deactivate")
    assert plugin.heartbeat() == (4, 1)
    assert table_with_metrics() == before
    assert [r.get("metric") for r in routes_to("default")] == [100]


def add_routes(plugin, count, done):
    for n in range(count):
        try:
            plugin.add_route(f"10.{100 + n // 250}.{n % 250}.0/24", "veth0", "10.0.0.2")
        except grpc.RpcError:
            return
        done.append(n)


def restart_daemon(plugin, spawn, name):
    plugin.daemon = spawn([DAEMON], name=name)
    plugin.lifecycle.close()
    plugin.lifecycle = grpc.insecure_channel("unix:" + LIFECYCLE_SOCKET)

    def answers():
        try:
            unary(plugin.lifecycle, "/tessel.plugins.Lifecycle/Heartbeat", tp.HeartbeatRequest(),
                  tp.HeartbeatResponse, timeout=1)
            return True
        except grpc.RpcError:
            return False
    wait_for(answers, timeout=30, what="restarted daemon")
    plugin.routes.close()
    plugin.routes = grpc.insecure_channel("[::1]:4322")


def test_daemon_killed_while_active_gives_back_the_first_table(plugin, spawn):
    before = table_with_metrics()
    plugin.life("Initialize")
    plugin.life("Activate")
    stored = plugin.storage()["NM-route-table"]

    done = []
    adder = threading.Thread(target=add_routes, args=(plugin, 1000, done))
    adder.start()
    wait_for(lambda: len(done) >= 400, timeout=300, what="400 added routes")
    plugin.daemon.proc.kill()
    plugin.daemon.proc.wait()
    adder.join()
    assert 400 <= len(done) < 1000
    polluted = table_with_metrics()
    assert len(polluted) >= len(before) + 400

    # A second life: its activation must keep the first table, its deactivation bring it back.
    restart_daemon(plugin, spawn, "daemon2")
    plugin.life("Initialize")
    plugin.life("Activate")
    assert plugin.storage()["NM-route-table"] == stored
    plugin.wait_for_log("The route table stored by an earlier run was never restored; keeping it.")
    plugin.life("Deactivate")
    assert plugin.heartbeat() == (4, 1)
    assert table_with_metrics() == before

    # Restored: a third life stores the table it finds again.
    plugin.life("Shutdown")
    assert plugin.daemon.proc.wait(timeout=25) == 0
    sh("ip", "route", "add", "10.77.0.0/16", "via", "10.0.0.2")
    restart_daemon(plugin, spawn, "daemon3")
    plugin.life("Initialize")
    plugin.life("Activate")
    assert "10.77.0.0" in plugin.storage()["NM-route-table"]
    plugin.life("Deactivate")
    assert table_with_metrics() == sorted(
        before + [("10.77.0.0/16", "10.0.0.2", "veth0", 0, ())], key=repr)
    assert os.path.exists(LIFECYCLE_SOCKET)
