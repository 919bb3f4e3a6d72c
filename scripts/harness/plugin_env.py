"""The whole plugin in a private namespace: a veth pair with a default route, the stand-in shell
with its broker, and the real daemon, driven through its lifecycle socket."""
import json
import os
import subprocess

import grpc
import pytest

import tessel_plugins_pb2 as tp
import networkmanager_pb2 as nm
from procs import SOCKET_DIR, binary, unary, wait_for

DAEMON = binary("network-manager", "vosk-qmx-plugin-network-manager")
SHELL = binary("tools", "standin_shell", "standin-shell")
LIFECYCLE_SOCKET = SOCKET_DIR + "com.zarn.network-manager.sock"
STORAGE_FILE = SOCKET_DIR + "standin-shell-storage.json"
LOG_DIR = "/var/log/Wendmere Client/NetworkManager/"
ROUTES = "[::1]:4322"


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True).stdout


def kernel_routes():
    """The main table of both families as the plugin stores it: (destination, prefix, gateway,
    ifindex)."""
    index = {l["ifname"]: l["ifindex"] for l in json.loads(sh("ip", "-j", "link", "show"))}
    out = []
    for family in ("-4", "-6"):
        for r in json.loads(sh("ip", family, "-j", "route", "show", "table", "main")):
            if r.get("type", "unicast") != "unicast":
                continue
            dst = r["dst"]
            if dst == "default":
                dst = "0.0.0.0/0" if family == "-4" else "::/0"
            if "/" not in dst:
                dst += "/32" if family == "-4" else "/128"
            address, prefix = dst.split("/")
            out.append((address, int(prefix), r.get("gateway"), index.get(r.get("dev"))))
    return sorted(out, key=repr)


def stored_routes(record_json):
    return sorted(((r["destination"], r["prefix"], r["gateway"], r["ifindex"])
                   for r in json.loads(record_json)), key=repr)


def setup_network():
    sh("ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
    sh("ip", "addr", "add", "10.0.0.1/24", "dev", "veth0")
    sh("ip", "link", "set", "veth0", "up")
    sh("ip", "link", "set", "veth1", "up")
    sh("ip", "route", "add", "default", "via", "10.0.0.2")


def teardown_network():
    sh("ip", "link", "del", "veth0", check=False)


class Plugin:
    def __init__(self, spawn, tmp_path, daemon=(DAEMON,), daemon_preexec=None,
                 user_broker=False):
        self._spawn = spawn
        self._tmp_path = tmp_path
        self._user_broker = user_broker
        self.start_shell()
        self.daemon = spawn(list(daemon), name="daemon", preexec_fn=daemon_preexec)
        wait_for(lambda: os.path.exists(LIFECYCLE_SOCKET), what="lifecycle socket")
        self.lifecycle = grpc.insecure_channel("unix:" + LIFECYCLE_SOCKET)
        grpc.channel_ready_future(self.lifecycle).result(timeout=20)
        self.routes = grpc.insecure_channel(ROUTES)
        self._next_id = 0

    def start_shell(self, suffix=""):
        """Starts the stand-in shell on the storage file, with its own broker script, replies and
        call log (files named with `suffix`), and with the per-user broker's script and record
        if the plugin was made with `user_broker`."""
        self.script = self._tmp_path / f"broker-script{suffix}.jsonl"
        self.replies = self._tmp_path / f"broker-replies{suffix}.jsonl"
        self.calls = self._tmp_path / f"calls{suffix}.jsonl"
        self.ui_script = self._tmp_path / f"ui-script{suffix}.jsonl"
        self.ui_record = self._tmp_path / f"ui-record{suffix}.jsonl"
        self.script.write_text("")
        self.ui_script.write_text("")
        extra = []
        if self._user_broker:
            self.user_broker_script = self._tmp_path / f"user-broker-script{suffix}.jsonl"
            self.user_broker_record = self._tmp_path / f"user-broker-record{suffix}.jsonl"
            self.user_broker_script.write_text("")
            extra = ["--user-broker-script", str(self.user_broker_script),
                     "--user-broker-record", str(self.user_broker_record)]
        self.shell = self._spawn([SHELL, "--broker-script", str(self.script), "--broker-replies",
                                  str(self.replies), "--call-log", str(self.calls),
                                  "--ui-script", str(self.ui_script), "--ui-record",
                                  str(self.ui_record), *extra],
                                 name="shell" + suffix)
        wait_for(lambda: "listening" in self.shell.output(), what="stand-in shell")

    def close(self):
        self.lifecycle.close()
        self.routes.close()

    def life(self, method):
        request = getattr(tp, method + "Request")()
        response = getattr(tp, method + "Response")
        return unary(self.lifecycle, "/tessel.plugins.Lifecycle/" + method, request, response)[0]

    def heartbeat(self):
        r = self.life("Heartbeat")
        return r.plugin_state, r.status

    def add_route(self, cidr, interface="", gateway="", caller="A"):
        request = nm.AddRouteRequest(destination_cidr=cidr, interface_name=interface,
                                     gateway=gateway, caller_id=caller)
        return unary(self.routes, "/tessel.plugins.networkmanager.Routes/AddRoute", request,
                     nm.AddRouteResponse)

    def delete_route(self, cidr, interface="", caller="A"):
        request = nm.DeleteRouteRequest(destination_cidr=cidr, interface_name=interface,
                                        caller_id=caller)
        return unary(self.routes, "/tessel.plugins.networkmanager.Routes/DeleteRoute", request,
                     nm.DeleteRouteResponse)

    def storage(self):
        if not os.path.exists(STORAGE_FILE):
            return {}
        return json.load(open(STORAGE_FILE)).get("com.zarn.nm", {})

    def broker_send(self, origin, type_, payload):
        """Sends one broker request and returns its reply."""
        self._next_id += 1
        message_id = f"m{self._next_id}"
        line = {"message_id": message_id, "origin_id": origin, "type": type_,
                "payload": payload if isinstance(payload, str) else json.dumps(payload)}
        with open(self.script, "a") as f:
            f.write(json.dumps(line) + "\n")

        def reply():
            if not self.replies.exists():
                return None
            for l in self.replies.read_text().splitlines():
                r = json.loads(l)
                if r["message_id"] == message_id:
                    return r
            return None
        return wait_for(reply, timeout=30, what=f"broker reply {message_id}")

    def replies_for(self, message_id):
        return [json.loads(l) for l in self.replies.read_text().splitlines()
                if json.loads(l)["message_id"] == message_id]

    def log_records(self):
        records = []
        for name in sorted(os.listdir(LOG_DIR)):
            if name.endswith(".json"):
                records += [json.loads(l) for l in open(LOG_DIR + name)]
        return records

    def log_messages(self):
        return [r.get("message", r.get("msg")) for r in self.log_records()]

    def wait_for_log(self, text, timeout=20):
        return wait_for(lambda: any(text in (m or "") for m in self.log_messages()),
                        timeout=timeout, what=f"log line {text!r}")


@pytest.fixture
def daemon(spawn):
    """The daemon alone, with a channel to its lifecycle socket: (process, channel)."""
    proc = spawn([DAEMON], name="daemon")
    wait_for(lambda: os.path.exists(LIFECYCLE_SOCKET), what="lifecycle socket")
    with grpc.insecure_channel("unix:" + LIFECYCLE_SOCKET) as channel:
        grpc.channel_ready_future(channel).result(timeout=20)
        yield proc, channel


@pytest.fixture
def plugin(spawn, tmp_path):
    """The veth pair, the stand-in shell and the daemon, torn down after the test."""
    setup_network()
    p = Plugin(spawn, tmp_path)
    yield p
    p.close()
    teardown_network()
