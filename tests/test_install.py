"""The package as installed: `cmake --install` into a staging folder (DESTDIR), signed with the
build's identity, the files it puts there, its systemd units and launcher entries, and the
installed programs started from the staging folder: the daemon's whole life with only the
capabilities its unit leaves it, the helper daemon answering the installed help app and refusing
everyone when its trust anchor could be changed by others, and the keychain library loading its
CoreFoundation from beside it."""
import json
import os
import re
import shutil
import stat
import subprocess
from types import SimpleNamespace

import pytest

import helper_env
from conftest import SOCKET_DIR
from fake_vpn import fake_bundle
from install_env import (ANCHOR, DAEMON, DESKTOP_FILES, HELPER, HELPER_APP, KEY_COFFER, LIBRARY,
                         LIBRARY_DIR, LOCALE_FOLDERS, LOCALE_SOURCE, OPENVPN_DIR, PROGRAM,
                         UNIT_DIR, UNITS, VPN, installed_tree, stage_install)
from plugin_env import Plugin, setup_network, sh, teardown_network
from vpn_env import (PASS, VALIDATION, WORK, client_config, make_pki, reset_workdir, root_only,
                     shell_files)

DAEMON_NAME = "vosk-qmx-plugin-network-manager"
UNIT_NAME = DAEMON_NAME + ".service"
SCUTIL_LOG = SOCKET_DIR + "scutil-standin/commands.log"


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    return stage_install(tmp_path_factory.mktemp("stage"))


def staged(stage, path):
    return stage + path


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def test_installs_every_program_library_unit_and_data_file_and_nothing_else(stage):
    expected = installed_tree()
    installed = sorted("/" + os.path.relpath(os.path.join(folder, name), stage)
                       for folder, folders, names in os.walk(stage)
                       for name in names + [f for f in folders
                                            if os.path.islink(os.path.join(folder, f))])
    assert installed == sorted(expected)
    for path, kind in expected.items():
        file = staged(stage, path)
        mode = os.lstat(file).st_mode
        if kind.startswith("-> "):
            # Links point within their own folder, so a relocated install keeps them.
            assert stat.S_ISLNK(mode) and os.readlink(file) == kind[3:], path
            continue
        assert stat.S_ISREG(mode), path
        assert bool(mode & stat.S_IXUSR) == (kind == PROGRAM), path
        if kind == LIBRARY:
            assert open(file, "rb").read(4) == b"\x7fELF", path
    # The locale files as the programs' own data has them, in both places they are read.
    for folder in LOCALE_FOLDERS:
        for name in os.listdir(LOCALE_SOURCE):
            assert (open(staged(stage, f"{folder}/{name}"), "rb").read() ==
                    open(os.path.join(LOCALE_SOURCE, name), "rb").read()), name


def test_units_verify_and_the_daemons_unit_is_hardened(stage, tmp_path):
    text = open(staged(stage, f"{UNIT_DIR}/{UNIT_NAME}")).read()
    settings = unit_settings(text)
    assert settings["ExecStart"] == [DAEMON]
    assert settings["CapabilityBoundingSet"] == ["CAP_NET_ADMIN"]
    for key, value in [("NoNewPrivileges", "yes"), ("PrivateTmp", "yes"),
                       ("ProtectHome", "yes"), ("UMask", "0077")]:
        assert settings[key] == [value], key

    # The verifier checks that ExecStart names a program, so these copies name the staged one
    # (the one installed there, which is the point).
    copies, programs = [], []
    for unit in UNITS:
        text = open(staged(stage, f"{UNIT_DIR}/{unit}")).read()
        program = unit_settings(text).get("ExecStart")
        if program:
            assert os.access(staged(stage, program[0]), os.X_OK), unit
            programs.append(staged(stage, program[0]))
            text = re.sub(r"^ExecStart=.*$", "ExecStart=" + programs[-1], text, flags=re.M)
        (tmp_path / unit).write_text(text)
        copies.append(str(tmp_path / unit))
    verified = subprocess.run(["systemd-analyze", "verify", "--man=no", *copies],
                              capture_output=True, text=True)
    # Lines about the system's own units (a container may lack some) are not ours to judge.
    ours = [l for l in verified.stderr.splitlines()
            if any(name in l for name in UNITS + programs)]
    assert verified.returncode == 0 and not ours, verified.stderr
    # Both root daemons keep only what their work needs.
    for copy in copies:
        if copy.endswith(".service"):
            assert exposure(copy) <= 6.0, copy


def exposure(unit_file):
    """systemd's overall exposure level of a unit file."""
    out = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit_file],
                         capture_output=True, text=True)
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out.stdout)
    assert level, out.stdout + out.stderr
    return float(level.group(1))


def test_launcher_entries_validate_and_name_the_installed_programs(stage):
    for path in DESKTOP_FILES:
        entry = staged(stage, path)
        validated = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                   text=True)
        assert validated.returncode == 0 and not validated.stdout.strip(), validated.stdout
        settings = unit_settings(open(entry).read())
        program = settings["Exec"][0].split()[0]
        assert installed_tree().get(program) == PROGRAM, program
        # The icon by the theme name the install gives it.
        assert any(p.endswith("/apps/" + settings["Icon"][0] + ".png") for p in installed_tree())


@pytest.fixture
def network():
    setup_network()
    yield
    teardown_network()


def test_installed_daemon_runs_its_life_with_only_cap_net_admin(stage, network, spawn, tmp_path):
    daemon = staged(stage, DAEMON)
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


@pytest.fixture
def installed_helper(stage, tmp_path):
    # The staged daemon in its fixed place, the supervisor stand-in starting it on demand.
    supervisor = helper_env.install(str(tmp_path / "launchd.log"), daemon=staged(stage, HELPER))
    yield supervisor
    helper_env.remove(supervisor)


def test_installed_helper_daemon_starts_on_demand_and_checks_its_caller(installed_helper,
                                                                        tmp_path):
    assert helper_env.request("version") == {"partOne": 1, "partTwo": 0, "partThree": 0}
    unsigned = str(tmp_path / "unsigned")
    shutil.copy(helper_env.REQUEST, unsigned)
    assert helper_env.request("version", client=unsigned) == {"exitCode": -1}


def test_installed_helper_app_signed_by_the_install_is_served(stage, installed_helper):
    # The staged app with the signature the install gave it, where the shell runs it.
    app = staged(stage, HELPER_APP)
    shutil.copy(app, helper_env.CLIENT)
    shutil.copy(app + ".sig", helper_env.CLIENT + ".sig")
    out = subprocess.run([helper_env.CLIENT, "--init"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout == "", out.stdout + out.stderr
    assert "Existing helper is same version, skipping installation" in out.stderr, out.stderr
    assert "SecCode validation failed" not in helper_env.read(helper_env.ERR_LOG)

    # A VPN start with a vetted configuration, from the staged bundle where there is one.
    for path in ("/Applications", "/Applications/Zarn Client", helper_env.BUNDLE):
        root_only(path)
    if VPN:
        for name in os.listdir(staged(stage, OPENVPN_DIR)):
            shutil.copy2(staged(stage, f"{OPENVPN_DIR}/{name}"), helper_env.OPENVPN_DIR)
        # A whole client configuration: the process then waits for its credentials.
        reset_workdir()
        make_pki(WORK)
        shell_files(client_config(SimpleNamespace(local="127.0.0.1", port=1194),
                                  inline_pki=True))
    else:
        fake_bundle()
        shell_files()
    out = subprocess.run([helper_env.CLIENT, "--start", PASS, VALIDATION], capture_output=True,
                         text=True, timeout=120)
    result = json.loads(out.stdout)
    assert result["StartStatus"] == 0, helper_env.read(helper_env.ERR_LOG)[-3000:]
    out = subprocess.run([helper_env.CLIENT, "--kill", str(result["OvpnPid"])],
                         capture_output=True, text=True, timeout=120)
    assert out.stdout == "Kill success.", out.stderr


def test_installed_helper_daemon_refuses_everyone_when_others_could_change_its_anchor(
        stage, tmp_path):
    # Only this mount namespace sees the group-writable copy at the anchor's path.
    loose = tmp_path / "anchor.pem"
    shutil.copy(ANCHOR, loose)
    os.chmod(loose, 0o664)
    subprocess.run(["mount", "--bind", str(loose), ANCHOR], check=True)
    try:
        supervisor = helper_env.install(str(tmp_path / "launchd.log"),
                                        daemon=staged(stage, HELPER))
        try:
            assert helper_env.request("version") == {"exitCode": -1}
            logs = helper_env.read(helper_env.ERR_LOG) + helper_env.read(helper_env.OUT_LOG)
            assert (f"Refusing the trust anchor {ANCHOR}: {ANCHOR} is writable by group or "
                    "others") in logs, logs[-3000:]
        finally:
            helper_env.remove(supervisor)
    finally:
        subprocess.run(["umount", ANCHOR], check=True)


def test_installed_keychain_library_loads_its_corefoundation_from_beside_it(stage):
    library = staged(stage, KEY_COFFER)
    loaded = subprocess.run(["ldd", library], capture_output=True, text=True, check=True).stdout
    beside = staged(stage, f"{LIBRARY_DIR}/libCoreFoundation.so")
    assert re.search(r"libCoreFoundation\.so => " + re.escape(beside), loaded), loaded
    # The five exports are there; nothing more is asked of the library here (loading it into
    # this interpreter would fail for a sanitized build).
    exports = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True,
                             text=True, check=True).stdout
    names = {line.split()[-1] for line in exports.splitlines() if " T " in line}
    assert {"generateKeyInKeychain", "getKeychainKey", "encryptData", "decryptData",
            "isSecureEnclaveAvailable"} <= names, names


@pytest.mark.skipif(not VPN, reason="the VPN process is not built in this tree")
def test_installed_vpn_process_runs_with_fips_from_the_staged_bundle(stage):
    folder = staged(stage, OPENVPN_DIR)
    # The environment the helper daemon gives it, pointing into the staged bundle.
    env = {"LD_LIBRARY_PATH": folder, "OPENSSL_MODULES": folder,
           "OPENSSL_CONF": folder + "/openssl.cnf", "PATH": "/usr/bin:/bin"}
    version = subprocess.run([folder + "/ozta-openvpn", "--version"], capture_output=True,
                             text=True, env=env)
    assert version.stdout.startswith("OpenVPN "), version.stdout + version.stderr
    # The FIPS module checks its own integrity on loading: active means it arrived intact.
    providers = subprocess.run([folder + "/openssl", "list", "-providers"], capture_output=True,
                               text=True, env=env, check=True).stdout
    assert re.search(r"^\s+fips\n\s+name.*\n\s+version.*\n\s+status: active\n$", providers,
                     re.M), providers
