"""The Routes service, served by a test server whose route actions only print what they are
asked: who may call it, the port it holds alone, and the interface it picks for a blank name."""
import errno
import os
import socket
import subprocess

import grpc
import pytest

from conftest import binary

SERVER = binary("network-manager", "server", "routes_test_server")
ADDRESS = "[::1]:4322"
# Another user's connection is closed as it is accepted: the call never reaches the service.
DENIED = "UNAVAILABLE"
NOBODY = 65534

# Runs as the user under test: one call, printed as "OK" or "<CODE> <details>".
CLIENT = r'''
import sys
import grpc
import networkmanager_pb2 as nm
address, method, cidr, interface = sys.argv[1:5]
if method == "AddRoute":
    request = nm.AddRouteRequest(destination_cidr=cidr, interface_name=interface,
                                 gateway="", caller_id="caller-1")
    response = nm.AddRouteResponse
else:
    request = nm.DeleteRouteRequest(destination_cidr=cidr, interface_name=interface,
                                    caller_id="caller-1")
    response = nm.DeleteRouteResponse
with grpc.insecure_channel(address) as channel:
    call = channel.unary_unary("/tessel.plugins.networkmanager.Routes/" + method,
                               request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=response.FromString)
    try:
        call(request, timeout=20)
        print("OK")
    except grpc.RpcError as e:
        print(e.code().name, e.details())
'''


def call_as(uid, method, cidr="10.9.0.0/16", interface="lo", address=ADDRESS):
    command = ["/usr/bin/python3", "-c", CLIENT, address, method, cidr, interface]
    if uid != 0:
        command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + command
    done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME="/"))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def start_server(spawn, address=ADDRESS, uids=(0,), name="server"):
    proc = spawn([SERVER, address] + [str(u) for u in uids], name=name)
    with grpc.insecure_channel(address) as channel:
        grpc.channel_ready_future(channel).result(timeout=20)
    return proc


def event_lines(proc):
    return [line for line in proc.output().splitlines() if line.endswith("}")]


def test_only_allowed_users_change_routes(spawn):
    server = start_server(spawn)
    assert call_as(0, "AddRoute") == "OK"
    assert call_as(0, "DeleteRoute") == "OK"
    assert event_lines(server) == [
        'AddRouteRequest { destination: "10.9.0.0", netmask: 16, device: "lo", gateway: "", '
        'caller_id: "caller-1" }',
        'DeleteRouteRequest { destination: "10.9.0.0", netmask: 16, device: "lo", '
        'caller_id: "caller-1" }']

    # Refused before the request is even read: a malformed one gets the same answer.
    for method, cidr in [("AddRoute", "10.9.0.0/16"), ("DeleteRoute", "10.9.0.0/16"),
                         ("AddRoute", "nonsense")]:
        assert call_as(NOBODY, method, cidr).split()[0] == DENIED
    assert len(event_lines(server)) == 2

    # The allowed users are a setting.
    other = start_server(spawn, "[::1]:4323", uids=(0, NOBODY), name="other")
    assert call_as(NOBODY, "AddRoute", address="[::1]:4323") == "OK"
    assert len(event_lines(other)) == 1


def test_port_is_held_alone(spawn):
    start_server(spawn)
    sharer = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    sharer.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sharer.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    with sharer, pytest.raises(OSError) as err:
        sharer.bind(("::1", 4322))
    assert err.value.errno == errno.EADDRINUSE

    second = spawn([SERVER, ADDRESS, "0"], name="second")
    assert second.proc.wait(timeout=30) == 1
    assert "error: Address already in use (os error 98)" in second.output()


def test_blank_interface_is_chosen_from_the_system(spawn):
    server = start_server(spawn)
    assert call_as(0, "AddRoute", interface=" ") == \
        "NOT_FOUND No suitable interface found for the requested route"

    # The interface of the default route; its peer carries none and is listed first.
    for command in ["ip link add veth0 type veth peer name veth1", "ip link set veth0 up",
                    "ip link set veth1 up", "ip addr add 192.0.2.2/24 dev veth0",
                    "ip route add default via 192.0.2.1 dev veth0"]:
        subprocess.run(command.split(), check=True)
    assert call_as(0, "AddRoute", interface="") == "OK"
    assert call_as(0, "DeleteRoute", interface="\u3000") == "OK"
    lines = event_lines(server)
    assert 'device: "veth0"' in lines[0]
    assert 'device: "lo"' in lines[1]
