"""ozta-openvpn with its raised limits, on the wire against a real peer: long credentials,
management lines and configuration lines, the build's switches and the bundle's FIPS set-up.
Debian's own openvpn as client is the control that must fail the credential test."""
import os
import re
import subprocess

import pytest

import vpn_env as v
from conftest import wait_for


@pytest.fixture(scope="module")
def server():
    if not os.path.exists(v.OZTA):
        pytest.skip("no VPN bundle in this build tree")
    v.reset_workdir()
    v.make_pki(v.WORK)
    v.setup_network()
    srv = v.Server("server", 1194, "10.8.0.0", v.PATH_ONLY)
    yield srv
    srv.stop()
    v.teardown_network()


@pytest.fixture
def client(server):
    started = []

    def start(name, config=None, **kw):
        c = v.Client(name, config if config is not None else v.client_config(server), **kw)
        started.append(c)
        return c

    yield start
    for c in started:
        c.stop()


def connect(server, client, name, password, binary=v.OZTA):
    """One connect with the password answered on the management interface: the reply to the
    password, the final state line, and the hashes the server's verify script saw."""
    server.expect(password)
    c = client(name, binary=binary)
    mgmt = c.manage()
    reply = v.answer_credentials(mgmt, password)
    state = v.wait_state(mgmt) if reply.startswith("SUCCESS") else None
    return reply, state, server.seen_hashes()


# --- The build


def test_version_line_and_switches(server):
    out = subprocess.run([v.OZTA, "--version"], capture_output=True, text=True, env=v.PATH_ONLY)
    first = out.stdout.splitlines()[0]
    assert first.startswith("OpenVPN 2.6.14 ")
    # The multihome tag is the platform's: PKTINFO on Linux, RECVDA on the BSD family.
    assert re.search(r"\[SSL \(OpenSSL\)\].*\[MH/(PKTINFO|RECVDA)\] \[AEAD\]$", first), first
    defines = dict(item.split("=", 1) for item in
                   re.search(r"Compile time defines: (.*)", out.stdout).group(1).split())
    expected = {
        "enable_management": "yes", "enable_port_share": "yes", "enable_fragment": "yes",
        "enable_debug": "yes", "enable_crypto_ofb_cfb": "yes", "enable_static": "yes",
        "enable_dco": "no", "enable_lzo": "no", "enable_lz4": "no", "enable_comp_stub": "no",
        "enable_pkcs11": "no", "enable_plugins": "no", "enable_plugin_auth_pam": "no",
        "enable_plugin_down_root": "no", "enable_async_push": "no",
        "enable_x509_alt_username": "no", "enable_systemd": "no", "enable_selinux": "no",
        "enable_iproute2": "no", "enable_small": "no", "with_crypto_library": "openssl",
        "with_openssl_engine": "auto", "with_mem_check": "no",
    }
    assert {k: defines.get(k) for k in expected} == expected
    libs = subprocess.run(["ldd", v.OZTA], capture_output=True, text=True).stdout
    assert "libcap-ng" in libs and not re.search(r"libssl|libcrypto", libs), libs


def test_bundle_provider_list_ends_with_active_fips(server):
    out = subprocess.run([v.OPENSSL, "list", "-providers"], capture_output=True, text=True,
                         env=v.fips_env(), check=True).stdout
    # The helper daemon's own test of the tool's output.
    assert re.search(r"^\s+fips\n\s+name.*\n\s+version.*\n\s+status: active\n$", out, re.M), out
    names = re.findall(r"^  (\S+)$", out, re.M)
    assert names == ["base", "fips"], out


@pytest.mark.parametrize("program,identifier", [("ozta-openvpn", "ozta-openvpn"),
                                                ("openssl", "openssl")])
def test_bundle_programs_signed_with_resources_sealed(server, tmp_path, program, identifier):
    with open(os.path.join(v.OPENVPN_DIR, program + ".sig")) as f:
        text = f.read()
    split = text.index("-----BEGIN CMS-----")
    directory, cms = text[:split], text[split:]
    lines = directory.splitlines()
    assert lines[0] == "identifier " + identifier
    assert lines[1] == "sha256 " + v.file_sha256(os.path.join(v.OPENVPN_DIR, program))
    sealed = {line.split()[2]: line.split()[1] for line in lines[2:]}
    assert sealed == {name: v.file_sha256(os.path.join(v.OPENVPN_DIR, name))
                      for name in ("openssl.cnf", "fipsmodule.cnf", "fips.so")}
    (tmp_path / "cd").write_text(directory)
    (tmp_path / "cms.pem").write_text(cms)
    subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "PEM", "-in",
                    str(tmp_path / "cms.pem"), "-content", str(tmp_path / "cd"), "-CAfile",
                    os.environ["WM_CODESIGN_ANCHOR"], "-purpose", "any", "-out", "/dev/null"],
                   check=True, capture_output=True)


# --- Credentials end to end


def test_long_password_authenticates_and_debian_client_fails(server, client):
    password = "p" * 60000
    c = client("mgmt-60000")
    reply = v.answer_credentials(c.manage(), password)
    assert reply == "SUCCESS: 'Auth' password entered, but not yet verified"
    c.stop()

    password = "Q" * 14990 + "0123456789"
    reply, state, seen = connect(server, client, "ours-15000", password)
    assert reply == "SUCCESS: 'Auth' password entered, but not yet verified"
    assert ",CONNECTED,SUCCESS," in state, state
    assert seen == [v.sha256(password)]

    reply, state, seen = connect(server, client, "debian-15000", password, v.DEBIAN_OPENVPN)
    assert not (state and ",CONNECTED,SUCCESS," in state), (reply, state)
    assert v.sha256(password) not in seen


@pytest.mark.parametrize("length,sent", [(60000, True), (65534, True), (65535, False),
                                         (100000, False)])
def test_credentials_beyond_one_tls_record(server, client, length, sent):
    # The peer reads the credentials message from one TLS record, so these never authenticate;
    # what counts is that the client sends them whole or refuses cleanly, never cut short.
    password = "c" * length
    server.expect(password)
    c = client(f"cred-{length}", v.client_config(server, verb=8))
    mgmt = c.manage()
    assert v.answer_credentials(mgmt, password) == \
        "SUCCESS: 'Auth' password entered, but not yet verified"
    if sent:
        assert "Verification Failed" in v.wait_state(mgmt)
        assert "STATE S_SENT_KEY" in c.log()
    else:
        wait_for(lambda: "TLS Error: Key Method #2 write failed" in c.log(),
                 what="the refused credentials write")
        assert "STATE S_SENT_KEY" not in c.log()
    assert server.seen_hashes() == []


# --- Management lines


def test_management_line_limit(server, client):
    c = client("mgmt-line")
    mgmt = c.manage()
    mgmt.expect(r">PASSWORD:Need 'Auth' username/password\r\n")
    prefix = 'password "Auth" '
    # One character more than the command buffer holds: dropped without an answer.
    mgmt.send(prefix + "x" * (131072 - len(prefix)))
    mgmt.send("state")
    answer = mgmt.expect(r"(?m)^\d+,[A-Z_]+,[^\r\n]*\r\nEND\r\n")
    assert "SUCCESS" not in answer.string[:answer.end()]
    mgmt.send(prefix + "y" * (131071 - len(prefix)))
    mgmt.expect(r"SUCCESS: 'Auth' password entered, but not yet verified\r\n")


# --- Configuration lines and blocks


LONG = "v" * 131072


@pytest.mark.parametrize("line,exit_code,log", [
    ("setenv LONGVALUE " + LONG, None, None),
    ("setenv LONGVALUE " + LONG + "v", 1,
     r"Options error: Parameter at \S+:\d+ is too long \(131072 chars max\)"),
    ("setenv LONGVALUE " + LONG + " #" + "c" * (200000 - 131072 - 19), None, None),
    ("setenv LONGVALUE " + "v" * (131071 - 17), None, None),
    ("#" + "c" * 299999, 1, r"Maximum option line length \(262143\) exceeded"),
    ("max-packet-size 300000", None, r"will use 262144 instead"),
], ids=["param-131072", "param-131073", "line-200000", "line-131071", "line-300000",
        "max-packet-size"])
def test_configuration_line_limits(server, client, line, exit_code, log):
    c = client("config", v.client_config(server) + line, extra_args=["--management-hold"])
    if exit_code is None:
        c.manage().expect(r">HOLD:Waiting for hold release")
    else:
        assert c.exit_code() == exit_code
    if log:
        assert re.search(log, c.log()), c.log()[-3000:]


def test_megabytes_of_inline_ca_with_the_real_ca_last(server, client):
    with open(os.path.join(v.WORK, "other-ca.pem")) as f:
        filler = f.read()
    with open(os.path.join(v.WORK, "ca.pem")) as f:
        real = f.read()
    block = filler * (4 * 1024 * 1024 // len(filler) + 1) + real
    assert len(block) > 4 * 1024 * 1024
    password = "short-password"
    server.expect(password)
    c = client("big-ca", v.client_config(server, ca="<ca>\n" + block + "</ca>"))
    mgmt = c.manage()
    v.answer_credentials(mgmt, password)
    assert ",CONNECTED,SUCCESS," in v.wait_state(mgmt)
    assert server.seen_hashes() == [v.sha256(password)]


# --- FIPS


def test_connect_with_fips_on_both_ends(server, client):
    fips_server = v.Server("fips-server", 1195, "10.8.1.0", v.fips_env())
    try:
        password = "F" * 15000
        fips_server.expect(password)
        c = client("fips", v.client_config(fips_server), env=v.fips_env())
        mgmt = c.manage()
        v.answer_credentials(mgmt, password)
        state = v.wait_state(mgmt)
        assert ",CONNECTED,SUCCESS," in state, (state, c.log()[-3000:])
        assert fips_server.seen_hashes() == [v.sha256(password)]
        # Only the FIPS provider's algorithms are there: no MD5+SHA1 for the old key
        # derivation, so the keys come from the TLS exporter.
        assert "TLS 1.0 PRF with MD5+SHA1 PRF is not supported" in c.log()
    finally:
        fips_server.stop()
