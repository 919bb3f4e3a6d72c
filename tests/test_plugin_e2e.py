"""The plugin's whole life on the real kernel, driven as the shell drives it: lifecycle calls,
route requests through the broker and the Routes service, route changes made with ip, and the
table put back on deactivation."""
import json
import os
import subprocess

import grpc
import pytest

from conftest import SOCKET_DIR, wait_for
from plugin_env import LOG_DIR, kernel_routes, plugin, sh, stored_routes  # noqa: F401

SCUTIL_LOG = SOCKET_DIR + "scutil-standin/commands.log"
RESOLVERS = ["2001:4860:4860::8888", "2001:4860:4860::4488"]


def owner_record(plugin, caller):
    return json.loads(plugin.storage().get("NM-route-owner-" + caller, "{}"))


def has_route(prefix, family="-4"):
    return any(r["dst"] == prefix for r in json.loads(sh("ip", family, "-j", "route", "show")))


def status_of(call):
    with pytest.raises(grpc.RpcError) as err:
        call()
    return err.value.code(), err.value.details()


def test_whole_life(plugin):
    # Before Initialize: route changes are refused by the machine, route requests get no result.
    sh("ip", "route", "add", "10.98.0.0/16", "via", "10.0.0.2")
    plugin.wait_for_log("Failed to dispatch an event for the route change. NoTransition")
    assert status_of(lambda: plugin.add_route("10.97.0.0/16", "veth0", "10.0.0.2")) == (
        grpc.StatusCode.UNKNOWN, "Route addition did not provide a result.")
    assert not has_route("10.97.0.0/16")
    sh("ip", "route", "del", "10.98.0.0/16")

    assert plugin.heartbeat() == (0, 1)
    plugin.life("Initialize")
    plugin.life("Activate")
    assert plugin.heartbeat() == (2, 1)

    # Activation fetched a token, stored the kernel table and opened the broker stream.
    stored = plugin.storage()["NM-route-table"]
    assert stored_routes(stored) == kernel_routes()
    calls = [json.loads(l) for l in plugin.calls.read_text().splitlines()]
    token_calls = [c for c in calls if c["method"].endswith("GetPluginToken")]
    assert token_calls and all(c.get("authorization") is None for c in token_calls)
    storage_calls = [c for c in calls if "StorageService" in c["method"]]
    assert storage_calls and all(c["authorization"].startswith("Bearer token#")
                                 for c in storage_calls)
    wait_for(lambda: any("ReceiveChannel" in json.loads(l)["method"] and
                         json.loads(l)["authorization"].startswith("Bearer token#")
                         for l in plugin.calls.read_text().splitlines()), what="broker stream")

    # Broker requests from two callers.
    add_a = {"destination_cidr": "10.20.0.0/16", "interface_name": "veth0",
             "gateway": "10.0.0.2"}
    reply = plugin.broker_send("A", "ADD_ROUTE_REQUEST", add_a)
    assert reply["error_info"] is None, reply
    assert (reply["version"], reply["type"]) == ("1.0", "ADD_ROUTE_REQUEST")
    assert has_route("10.20.0.0/16")
    assert owner_record(plugin, "A") == {"10.20.0.0": {
        "destination": "10.20.0.0", "netmask": 16, "device": "veth0", "gateway": "10.0.0.2",
        "caller_id": "A"}}

    # The IPv6 resolver fix ran after the add: the OS tool got its lines, host routes exist.
    lines = open(SCUTIL_LOG).read().splitlines()
    assert lines[:2] == ["d.init", "d.add Addresses * fd5e:6d72:1c40:7a3b::10"], lines
    assert any(l.startswith("set State:/Network/Service/") for l in lines)
    for resolver in RESOLVERS:
        assert has_route(resolver, "-6"), resolver

    reply = plugin.broker_send("B", "DELETE_ROUTE_REQUEST",
                               {"destination_cidr": "10.20.0.0/16", "interface_name": "veth0"})
    assert reply["error_info"]["error_code"] == 400
    assert reply["error_info"]["error_message"].startswith(
        'status: Internal, message: "Failed to delete a route Failed to erase route owner.."')
    assert has_route("10.20.0.0/16")

    for cidr in ("10.30.0.0/16", "10.31.0.0/16"):
        reply = plugin.broker_send("B", "ADD_ROUTE_REQUEST", {
            "destination_cidr": cidr, "interface_name": "veth0", "gateway": "10.0.0.2"})
        assert reply["error_info"] is None, reply
    reply = plugin.broker_send("B", "RESTORE_ROUTE_REQUEST", "")
    assert reply["payload"] == "Successfully restored routes from caller: B.", reply
    assert not has_route("10.30.0.0/16") and not has_route("10.31.0.0/16")
    assert owner_record(plugin, "B") == {}
    assert has_route("10.20.0.0/16")

    reply = plugin.broker_send("A", "DELETE_ROUTE_REQUEST",
                               ["10.20.0.0/16", "veth0", None])
    assert reply["error_info"] is None, reply
    assert not has_route("10.20.0.0/16")
    assert owner_record(plugin, "A") == {}

    reply = plugin.broker_send("A", "FLY_ROUTE_REQUEST", "{}")
    assert reply["error_info"] == {"error_code": 400,
                                   "error_message": "No available operation for given r#type"}
    reply = plugin.broker_send("A", "ADD_ROUTE_REQUEST", '{"destination_cidr": ')
    assert reply["error_info"]["error_code"] == 400
    assert "line 1 column" in reply["error_info"]["error_message"]

    # Route changes follow tracked endpoints: a /128 endpoint moves to the covering /64, then is
    # dropped when nothing covers it.
    plugin.add_route("2001:db8:7::1/128", "veth0")
    sh("ip", "-6", "route", "add", "2001:db8:7::/64", "dev", "veth0")
    sh("ip", "-6", "route", "del", "2001:db8:7::1/128")
    plugin.wait_for_log("Remaining most specific route for 2001:db8:7::1 is Route { "
                        "destination: 2001:db8:7::, prefix: 64")
    sh("ip", "-6", "route", "del", "2001:db8:7::/64")
    plugin.wait_for_log("None of the remaining routes match 2001:db8:7::1. "
                        "Dropping endpoint from tracking")

    # Changes made behind the plugin's back, undone by the deactivation.
    sh("ip", "route", "add", "10.99.0.0/16", "via", "10.0.0.2")
    sh("ip", "route", "del", "default")
    plugin.life("Deactivate")
    assert plugin.heartbeat() == (4, 1)
    assert kernel_routes() == stored_routes(stored)
    assert "remove State:/Network/Service/" in open(SCUTIL_LOG).read()
    plugin.wait_for_log("Initiated termination of TMB server.")

    plugin.life("Shutdown")
    # Ends 10 to 20 s later; the wide limit only bounds a loaded or sanitized run.
    assert plugin.daemon.proc.wait(timeout=60) == 0

    # Both outputs: every JSON line parses with jq, nothing below INFO, and "Terminating..." is
    # the last line of the newest file (a run can cross an hour).
    for suffix in (".json", ".log"):
        names = sorted(n for n in os.listdir(LOG_DIR) if n.endswith(suffix))
        for name in names:
            if suffix == ".json":
                subprocess.run(["jq", "-e", "."], stdin=open(LOG_DIR + name),
                               capture_output=True, check=True)
        last = open(LOG_DIR + names[-1]).read().splitlines()[-1]
        assert (json.loads(last)["message"] if suffix == ".json" else last).endswith(
            "Terminating...")
    levels = {r["level"] for r in plugin.log_records()}
    assert levels <= {"INFO", "WARN", "ERROR"}


def test_routes_service_inputs(plugin):
    plugin.life("Initialize")
    plugin.life("Activate")
    invalid_cidr = (grpc.StatusCode.INVALID_ARGUMENT, "Invalid destination CIDR.")
    invalid_prefix = (grpc.StatusCode.INVALID_ARGUMENT, "Invalid destination netmask in CIDR.")
    for cidr, expected in [("10.40.0.0", invalid_cidr), ("10.40.0.0/16/1", invalid_cidr),
                           ("10.40.0.0/256", invalid_prefix), ("10.40.0.0/-1", invalid_prefix),
                           ("10.40.0.0/", invalid_prefix)]:
        assert status_of(lambda: plugin.add_route(cidr, "veth0", "10.0.0.2")) == expected, cidr
        assert status_of(lambda: plugin.delete_route(cidr, "veth0")) == expected, cidr

    assert status_of(lambda: plugin.add_route("10.41.0.0/16", "nope0", "10.0.0.2")) == (
        grpc.StatusCode.INTERNAL, "Failed to add a route: No such network interface.")

    # "+8" is a prefix of 8; a blank interface is chosen from the default route for an add
    # and is the loopback for a delete.
    plugin.add_route("10.0.0.0/+8", " ", "10.0.0.2")
    assert has_route("10.0.0.0/8")
    device = owner_record(plugin, "A")["10.0.0.0"]["device"]
    assert device == "veth0"
    plugin.delete_route("10.0.0.0/8", "")
    assert not has_route("10.0.0.0/8")

    sh("ip", "route", "del", "default")
    assert status_of(lambda: plugin.add_route("10.42.0.0/16", "", "10.0.0.2")) == (
        grpc.StatusCode.NOT_FOUND, "No suitable interface found for the requested route")
