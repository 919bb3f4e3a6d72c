"""The vetting against the VPN process itself: configurations whose smuggled lines aim at
canaries (log, writepid, status). Each vetted copy runs in the real ozta-openvpn, held on its
management interface, and is then killed: no canary may appear. A raw configuration that the
plain patterns accept shows that the canaries do appear when a line gets through."""
import os
import subprocess
import time

import pytest

import vpn_env as v
from conftest import binary

VET = binary("tests", "vet-config")
CANARIES = ["/run/canary-log", "/run/canary-pid", "/run/canary-status"]
SMUGGLED = "".join(f"{d} {p}\n" for d, p in zip(("log", "writepid", "status"), CANARIES))


@pytest.fixture(scope="module")
def pki():
    if not os.path.exists(v.OZTA):
        pytest.skip("no VPN bundle in this build tree")
    v.reset_workdir()
    v.make_pki(v.WORK)
    return {name: open(os.path.join(v.WORK, name)).read()
            for name in ("ca.pem", "client.pem", "client.key")}


def base(pki):
    return "client\ndev null\nproto udp\nremote 127.0.0.1 1194\nnobind\nverb 3\n"


def run_vpn(config_text, tmp_path):
    """Runs the configuration held at its management interface; True when a canary appeared."""
    for c in CANARIES:
        if os.path.exists(c):
            os.remove(c)
    config = tmp_path / "vpn.conf"
    config.write_text(config_text)
    proc = subprocess.Popen([v.OZTA, "--config", str(config), "--management", v.MGMT_HOST, "8399",
                             "--management-hold"], env=v.fips_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    time.sleep(2)
    proc.kill()
    out = proc.communicate()[0]
    return any(os.path.exists(c) for c in CANARIES), out


def vet(text):
    out = subprocess.run([VET, "root"], input=text, capture_output=True, text=True)
    assert out.returncode in (0, 3), out.stderr
    return out.stdout if out.returncode == 0 else None


def adversarial(pki):
    ca, cert, key = pki["ca.pem"], pki["client.pem"], pki["client.key"]
    blocks = f"<cert>\n{cert}</cert>\n<key>\n{key}</key>\n"
    return {
        "end tag with text after it": f"<ca>\n{ca}</ca>x\n{SMUGGLED}",
        "end tag with text, closed again": f"<ca>\n{ca}</ca>x\n{SMUGGLED}</ca>\n",
        "end tag of another block": f"<ca>\n{ca}</cert>\n{SMUGGLED}</ca>\n",
        "capital tags": f"<CA>\n{ca}</CA>\n{SMUGGLED}",
        "quoted start tag": f"\"<ca>\"\n{SMUGGLED}{ca}</ca>\n",
        "dashed start tag": f"--<ca>\n{SMUGGLED}{ca}</ca>\n",
        "allowed word as a tag": f"<dev>\n<ca>\n</dev>\n{SMUGGLED}</ca>\n",
        "smuggled lines inside a real block": f"<ca>\n{SMUGGLED}{ca}</ca>\n",
        "end tag after blanks": f"<ca>\n{ca}   </ca>\n",
    }, blocks


def test_vetted_copies_reach_no_canary(pki, tmp_path):
    configs, blocks = adversarial(pki)
    accepted = 0
    for name, body in configs.items():
        text = base(pki) + blocks + body
        vetted = vet(text)
        if vetted is None:
            continue
        accepted += 1
        assert "script-security 1" in vetted
        appeared, out = run_vpn(vetted, tmp_path)
        assert not appeared, (name, out)
        # It ran: the hold was reached, not a configuration error.
        assert "Options error" not in out, (name, out)
    assert accepted >= 2


def test_raw_desynced_config_reaches_a_canary(pki, tmp_path):
    configs, blocks = adversarial(pki)
    text = base(pki) + blocks + configs["end tag with text after it"]
    assert vet(text) is None
    appeared, out = run_vpn(text, tmp_path)
    assert appeared, out


def test_daemon_starts_the_real_vpn_process(pki, tmp_path):
    import helper_env as h
    import test_vpn_start as s
    for path in ("/", "/Applications"):
        v.root_only(path)
    supervisor = h.install(str(tmp_path / "launchd.log"))
    try:
        v.real_bundle()
        blocks = (f"<ca>\n{pki['ca.pem']}</ca>\n<cert>\n{pki['client.pem']}</cert>\n"
                  f"<key>\n{pki['client.key']}</key>\n")
        v.shell_files(base(pki) + blocks)
        with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
            f.write("1\n")
        reply = s.start()
        assert reply["startStatus"] == 0, h.read(h.ERR_LOG)[-3000:]
        pid, port = reply["ovpnPid"], reply["ovpnMgmtPort"]
        assert open("/proc/sys/net/ipv4/ip_forward").read().strip() == "0"
        listening = subprocess.run(["ss", "-ltnpH", f"sport = :{port}"], capture_output=True,
                                   text=True).stdout
        assert f"pid={pid}," in listening and '"ozta-openvpn"' in listening, listening
        uid = [l for l in open(f"/proc/{pid}/status") if l.startswith("Uid:")][0].split()[1:]
        assert uid == ["0"] * 4
        os.kill(pid, 9)
    finally:
        h.remove(supervisor)


def vet_as(user, text):
    out = subprocess.run([VET, user], input=text, capture_output=True, text=True)
    assert out.returncode in (0, 3), out.stderr
    return out.stdout if out.returncode == 0 else None


@pytest.mark.parametrize("blank", [" ", "\t", "\v", "\f", "\r"])
def test_paths_behind_every_blank_are_checked_as_the_vpn_process_reads_them(pki, tmp_path, blank):
    """The VPN process splits words at each of these: raw, it opens the path as root; vetted, the
    path is either refused or inlined, and the vetted copy names no file."""
    missing = "/run/canary-missing"
    mine = str(tmp_path / "mine.pem")
    with open(mine, "w") as f:
        f.write(pki["ca.pem"])
    os.chown(mine, 65534, 65534)
    blocks = f"<ca>\n{pki['ca.pem']}</ca>\n" + adversarial(pki)[1]
    for directive in ("ca", "cert", "key", "auth-user-pass"):
        line = f"{directive}{blank}{missing}\n"
        appeared, out = run_vpn(base(pki) + blocks + line, tmp_path)
        assert f"--{directive} fails with '{missing}'" in out, (directive, out)
        # Nobody at the console (root) or another owner: refused.
        assert vet_as("root", base(pki) + f"{directive}{blank}/etc/shadow\n") is None, directive
        assert vet_as("nobody", base(pki) + line) is None, directive
        vetted = vet_as("nobody", base(pki) + f"{directive}{blank}{mine}\n")
        assert vetted is not None and mine not in vetted, directive
        assert f"<{directive}>" in vetted, directive
    # The blocks a vetted copy holds are read as blocks: the VPN process names no file of them.
    vetted = vet_as("nobody", base(pki) + blocks + f"ca{blank}{mine}\n")
    appeared, out = run_vpn(vetted, tmp_path)
    assert "fails with" not in out and "Options error" not in out, out
