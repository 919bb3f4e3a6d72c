"""The package as installed: `cmake --install` into a staging folder (DESTDIR), the files it
puts there, the service unit, and the installed daemon's whole life, run from the staging
folder with only the capabilities the unit leaves it."""
import os
import re
import subprocess

import pytest

from conftest import BUILD_DIR, SOCKET_DIR
from plugin_env import Plugin, setup_network, sh, teardown_network

PREFIX = os.environ["WM_INSTALL_PREFIX"]
SBINDIR = os.environ["WM_INSTALL_SBINDIR"]
TOOL_DIR = os.environ["WM_INSTALL_TOOL_DIR"]
UNIT_DIR = os.environ["WM_INSTALL_UNIT_DIR"]
TRAY_DIR = os.environ["WM_INSTALL_TRAY_DIR"]
# The tray finds its locale files below its own folder.
TRAY_LOCALES = (TRAY_DIR + "/_up_/node_modules/@vosk/zarn-tessel-unified-client-localization/"
                "dist/locales")
LOCALE_SOURCE = os.path.join(os.path.dirname(__file__), "..", "desktop-shared", "localization",
                             "dist", "locales")
DAEMON_NAME = "vosk-qmx-plugin-network-manager"
UNIT_NAME = DAEMON_NAME + ".service"
SCUTIL_LOG = SOCKET_DIR + "scutil-standin/commands.log"


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    root = tmp_path_factory.mktemp("stage")
    env = dict(os.environ, DESTDIR=str(root))
    subprocess.run(["cmake", "--install", BUILD_DIR], env=env, check=True, capture_output=True)
    return str(root)


def staged(stage, path):
    return stage + path


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def test_installs_the_daemon_its_tools_the_unit_and_the_tray_only(stage):
    installed = sorted(os.path.relpath(os.path.join(folder, name), stage)
                       for folder, _, names in os.walk(stage) for name in names)
    expected = sorted(os.path.relpath(staged(stage, p), stage) for p in [
        f"{SBINDIR}/{DAEMON_NAME}",
        f"{TOOL_DIR}/standin-scutil", f"{TOOL_DIR}/scutil",
        f"{TOOL_DIR}/standin-route", f"{TOOL_DIR}/route",
        f"{UNIT_DIR}/{UNIT_NAME}",
        f"{TRAY_DIR}/wendmere-client-tray"] +
        [f"{TRAY_LOCALES}/{name}" for name in os.listdir(LOCALE_SOURCE)])
    assert installed == expected
    assert len(os.listdir(LOCALE_SOURCE)) == 16
    for program in (f"{SBINDIR}/{DAEMON_NAME}", f"{TOOL_DIR}/standin-scutil",
                    f"{TOOL_DIR}/standin-route", f"{TRAY_DIR}/wendmere-client-tray"):
        assert os.access(staged(stage, program), os.X_OK), program
    # The tools under the names the daemon runs, pointing within their own folder.
    for tool in ("scutil", "route"):
        assert os.readlink(staged(stage, f"{TOOL_DIR}/{tool}")) == "standin-" + tool


def test_unit_is_hardened_and_verifies(stage, tmp_path):
    text = open(staged(stage, f"{UNIT_DIR}/{UNIT_NAME}")).read()
    settings = unit_settings(text)
    assert settings["ExecStart"] == [f"{SBINDIR}/{DAEMON_NAME}"]
    assert settings["CapabilityBoundingSet"] == ["CAP_NET_ADMIN"]
    for key, value in [("NoNewPrivileges", "yes"), ("PrivateTmp", "yes"),
                       ("ProtectHome", "yes"), ("UMask", "0077")]:
        assert settings[key] == [value], key

    # The verifier checks that ExecStart names a program, so this copy names the staged one.
    copy = tmp_path / UNIT_NAME
    program = staged(stage, f"{SBINDIR}/{DAEMON_NAME}")
    copy.write_text(re.sub(r"^ExecStart=.*$", "ExecStart=" + program, text, flags=re.M))
    verified = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True,
                              text=True)
    # Lines about the system's own units (a container may lack some) are not ours to judge.
    ours = [l for l in verified.stderr.splitlines() if UNIT_NAME in l or program in l]
    assert verified.returncode == 0 and not ours, verified.stderr


@pytest.fixture
def network():
    setup_network()
    yield
    teardown_network()


def test_installed_daemon_runs_its_life_with_only_cap_net_admin(stage, network, spawn, tmp_path):
    daemon = staged(stage, f"{SBINDIR}/{DAEMON_NAME}")
    # What the unit gives it: no new privileges and a bounding set of CAP_NET_ADMIN.
    restricted = ["setpriv", "--no-new-privs", "--inh-caps=-all",
                  "--bounding-set=-all,+net_admin", daemon]
    plugin = Plugin(spawn, tmp_path, daemon=restricted)
    try:
        plugin.life("Initialize")
        plugin.life("Activate")
        assert plugin.heartbeat() == (2, 1)
        reply = plugin.broker_send("A", "ADD_ROUTE_REQUEST", {
            "destination_cidr": "10.20.0.0/16", "interface_name": "veth0",
            "gateway": "10.0.0.2"})
        assert reply["error_info"] is None, reply
        assert "10.20.0.0/16 via 10.0.0.2" in sh("ip", "route", "show")
        # The IPv6 fix ran the installed scutil: only the staged tool folder holds one.
        lines = open(SCUTIL_LOG).read().splitlines()
        assert any(l.startswith("set State:/Network/Service/") for l in lines), lines

        plugin.life("Deactivate")
        assert "remove State:/Network/Service/" in open(SCUTIL_LOG).read()
        plugin.life("Shutdown")
        # Ends 10 to 20 s later; the wide limit only bounds a loaded or sanitized run.
        assert plugin.daemon.proc.wait(timeout=60) == 0
    finally:
        plugin.close()
