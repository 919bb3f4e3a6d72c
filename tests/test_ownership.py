"""Route ownership against the real daemon: a caller owns only the routes the kernel took from it,
with the prefix length it asked for, and no owner record outlives a route that the table restore
removed, also after a crash; a restarted shell costs one fresh token, not the plugin's storage
or its broker stream."""
import json
import os
import signal
import threading

import grpc
import pytest

from conftest import wait_for
from plugin_env import (DAEMON, LIFECYCLE_SOCKET, ROUTES, STORAGE_FILE, kernel_routes,  # noqa: F401
                        plugin, sh)


@pytest.fixture(autouse=True)
def fresh_storage():
    """Each test starts with a shell that has stored nothing."""
    if os.path.exists(STORAGE_FILE):
        os.remove(STORAGE_FILE)


def owner_record(plugin, caller):
    return json.loads(plugin.storage().get("NM-route-owner-" + caller, "{}"))


def owned_routes(plugin, resolver_routes=True):
    """Every (caller, destination, prefix) that an owner record names; without
    `resolver_routes`, none of the plugin's own host routes for the IPv6 resolvers."""
    out = set()
    for key, text in plugin.storage().items():
        if key.startswith("NM-route-owner-") and text:
            for entry in json.loads(text).values():
                out.add((entry["caller_id"], entry["destination"], entry["netmask"]))
    return {o for o in out if resolver_routes or o[0] != "com.zarn.nm"}


def has_route(prefix):
    return any(r["dst"] == prefix for r in json.loads(sh("ip", "-j", "route", "show")))


def routes_in_kernel():
    return {(destination, prefix) for destination, prefix, _, _ in kernel_routes()}


def broker(plugin, origin, type_, cidr="", gateway=None):
    payload = {"destination_cidr": cidr, "interface_name": "veth0"}
    if gateway is not None:
        payload["gateway"] = gateway
    return plugin.broker_send(origin, type_, payload if type_ != "RESTORE_ROUTE_REQUEST" else "")


def error_of(reply):
    return (reply["error_info"] or {}).get("error_message")


def test_failed_add_gives_no_ownership(plugin):
    plugin.life("Initialize")
    plugin.life("Activate")
    sh("ip", "route", "add", "10.88.0.0/16", "via", "10.0.0.2")

    # The kernel refuses both adds: neither route becomes the sender's to delete.
    for cidr, route in [("10.88.0.0/16", "10.88.0.0/16"), ("0.0.0.0/0", "default")]:
        reply = broker(plugin, "M", "ADD_ROUTE_REQUEST", cidr, "10.0.0.2")
        assert "Failed to add route." in error_of(reply), reply
        assert owner_record(plugin, "M") == {}
        reply = broker(plugin, "M", "DELETE_ROUTE_REQUEST", cidr)
        assert "Failed to erase route owner." in error_of(reply), reply
        assert has_route(route), route
        reply = broker(plugin, "M", "RESTORE_ROUTE_REQUEST")
        assert has_route(route), route

    # A route the caller owned before a failed re-add stays its own.
    reply = broker(plugin, "O", "ADD_ROUTE_REQUEST", "10.89.0.0/16", "10.0.0.2")
    assert error_of(reply) is None, reply
    reply = broker(plugin, "O", "ADD_ROUTE_REQUEST", "10.89.0.0/16", "10.0.0.2")
    assert "Failed to add route." in error_of(reply), reply
    reply = broker(plugin, "O", "DELETE_ROUTE_REQUEST", "10.89.0.0/16")
    assert error_of(reply) is None, reply
    assert not has_route("10.89.0.0/16")


def test_ownership_follows_the_prefix_length(plugin):
    plugin.life("Initialize")
    plugin.life("Activate")
    for caller, cidr in [("A", "10.77.0.0/16"), ("B", "10.77.0.0/24"), ("B", "10.77.0.0/20")]:
        reply = broker(plugin, caller, "ADD_ROUTE_REQUEST", cidr, "10.0.0.2")
        assert error_of(reply) is None, reply
    assert owned_routes(plugin, resolver_routes=False) == {
        ("A", "10.77.0.0", 16), ("B", "10.77.0.0", 24), ("B", "10.77.0.0", 20)}

    # Neither deletes the other's.
    for caller, cidr in [("A", "10.77.0.0/24"), ("B", "10.77.0.0/16")]:
        reply = broker(plugin, caller, "DELETE_ROUTE_REQUEST", cidr)
        assert "Failed to erase route owner." in error_of(reply), reply
    assert all(has_route(c) for c in ("10.77.0.0/16", "10.77.0.0/24", "10.77.0.0/20"))

    # A restore by each removes exactly its own.
    reply = broker(plugin, "A", "RESTORE_ROUTE_REQUEST")
    assert error_of(reply) is None, reply
    assert not has_route("10.77.0.0/16")
    assert has_route("10.77.0.0/24") and has_route("10.77.0.0/20")
    reply = broker(plugin, "B", "RESTORE_ROUTE_REQUEST")
    assert error_of(reply) is None, reply
    assert not has_route("10.77.0.0/24") and not has_route("10.77.0.0/20")
    assert owned_routes(plugin, resolver_routes=False) == set()


def test_no_owner_record_outlives_the_restore(plugin, spawn):
    plugin.life("Initialize")
    plugin.life("Activate")
    for caller, cidr in [("A", "10.66.0.0/16"), ("B", "10.67.0.0/16")]:
        reply = broker(plugin, caller, "ADD_ROUTE_REQUEST", cidr, "10.0.0.2")
        assert error_of(reply) is None, reply
    plugin.life("Deactivate")
    assert not has_route("10.66.0.0/16") and not has_route("10.67.0.0/16")
    assert owned_routes(plugin) == set()

    # In the next life something else sits at the destination: the former owner's restore
    # leaves it alone.
    plugin.life("Shutdown")
    plugin.daemon.proc.wait(timeout=25)
    start_daemon(plugin, spawn, "daemon-2")
    plugin.life("Initialize")
    plugin.life("Activate")
    sh("ip", "route", "add", "10.66.0.0/16", "via", "10.0.0.2")
    reply = broker(plugin, "A", "RESTORE_ROUTE_REQUEST")
    assert has_route("10.66.0.0/16"), reply


def start_daemon(plugin, spawn, name):
    """A new daemon in place of one that has ended, with new channels to it."""
    plugin.daemon = spawn([DAEMON], name=name)
    plugin.close()
    plugin.lifecycle = grpc.insecure_channel("unix:" + LIFECYCLE_SOCKET)
    plugin.routes = grpc.insecure_channel(ROUTES)
    grpc.channel_ready_future(plugin.lifecycle).result(timeout=20)


def test_owner_records_after_a_crash(plugin, spawn):
    plugin.life("Initialize")
    plugin.life("Activate")
    added = []

    def add_many():
        for i in range(1000):
            try:
                plugin.add_route(f"10.{100 + i // 250}.{i % 250}.0/24", "veth0", "10.0.0.2",
                                 caller="crash")
            except grpc.RpcError:
                return
            added.append(i)

    adder = threading.Thread(target=add_many)
    adder.start()
    wait_for(lambda: len(added) >= 400, timeout=120, what="400 adds")
    plugin.daemon.proc.send_signal(signal.SIGKILL)
    adder.join(timeout=60)
    plugin.daemon.proc.wait(timeout=10)
    assert owned_routes(plugin), "the killed life left owner records"

    start_daemon(plugin, spawn, "daemon-2")
    plugin.life("Initialize")
    plugin.life("Activate")
    plugin.life("Deactivate")
    # Every route an owner record still names is in the kernel: none was removed under it.
    kernel = routes_in_kernel()
    stale = {o for o in owned_routes(plugin) if (o[1], o[2]) not in kernel}
    assert not stale, sorted(stale)[:5]


def calls(plugin):
    if not plugin.calls.exists():
        return []
    return [json.loads(l) for l in plugin.calls.read_text().splitlines()]


def test_shell_restart_costs_one_fresh_token(plugin):
    plugin.life("Initialize")
    plugin.life("Activate")
    reply = broker(plugin, "A", "ADD_ROUTE_REQUEST", "10.55.0.0/16", "10.0.0.2")
    assert error_of(reply) is None, reply

    # The new shell has forgotten every token it issued; its broker script starts empty, so
    # nothing is sent twice.
    plugin.shell.stop()
    plugin.start_shell("-2")
    plugin.add_route("10.56.0.0/16", "veth0", "10.0.0.2", caller="A")
    assert has_route("10.56.0.0/16")
    assert set(owner_record(plugin, "A")) == {"10.55.0.0", "10.56.0.0"}
    storage = [c for c in calls(plugin) if "StorageService" in c["method"]]
    assert any(c["authorization"].startswith("Bearer token#") for c in storage), storage

    # The broker stream comes back with a token this shell issued.
    wait_for(lambda: any("ReceiveChannel" in c["method"] and
                         c["authorization"].startswith("Bearer token#") for c in calls(plugin)),
             timeout=60, what="broker stream with a fresh token")
    reply = broker(plugin, "A", "DELETE_ROUTE_REQUEST", "10.55.0.0/16")
    assert error_of(reply) is None, reply
    assert not has_route("10.55.0.0/16")
