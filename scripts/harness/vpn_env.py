"""The VPN process against a real peer, inside tests/nsrun.sh's namespaces: a PKI made with the
openssl CLI, the same build as server in a network namespace of its own with tun, reached over a
veth pair, and clients started with the helper daemon's argument list and driven over their
management interface on 127.0.0.1; and the shell's files and the installed bundle for a start
through the helper daemon. Shared by the VPN and helper tests and the run command's scenario."""
import hashlib
import os
import re
import shutil
import socket
import stat
import subprocess
import time

import helper_env
from procs import Process, binary, wait_for

BUNDLE = os.environ.get("WM_VPN_BUNDLE", "")
OPENVPN_DIR = os.path.join(BUNDLE, "Contents/Resources/openvpn")
OZTA = os.path.join(OPENVPN_DIR, "ozta-openvpn")
OPENSSL = os.path.join(OPENVPN_DIR, "openssl")
DEBIAN_OPENVPN = "/usr/sbin/openvpn"
WORK = "/run/vpn-test"
NS = "vpnpeer"
CLIENT_ADDR, SERVER_ADDR = "10.0.0.1", "10.0.0.2"
MGMT_HOST = "127.0.0.1"
PATH_ONLY = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
# What the shell hands the helper daemon for a start, and the daemon's vetted copy.
SHELL_DIR = "/run/shell"
CONFIG = SHELL_DIR + "/client.ovpn"
VALIDATION = SHELL_DIR + "/validation.txt"
PASS = SHELL_DIR + "/mgmt-pass.txt"
VETTED = "/run/wendmere-helper/temporaryVpnConfig.txt"
RESOURCES = ["openssl.cnf", "fipsmodule.cnf", "fips.so"]


def fips_env():
    """The VPN process's whole environment as the helper daemon sets it."""
    return {"LD_LIBRARY_PATH": OPENVPN_DIR, "OPENSSL_MODULES": OPENVPN_DIR,
            "OPENSSL_CONF": os.path.join(OPENVPN_DIR, "openssl.cnf")}


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_pki(d):
    """A CA, a server and a client certificate (P-256), and an unrelated CA to pad blocks with."""
    ext = os.path.join(d, "ext.cnf")
    write(ext, "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "[server]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n"
               "[client]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=clientAuth\n")
    ssl = ["openssl"]
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for ca in ("ca", "other-ca"):
        sh(*ssl, "req", "-x509", *curve, "-keyout", f"{d}/{ca}.key", "-out", f"{d}/{ca}.pem",
           "-days", "30", "-subj", f"/CN=VPN test {ca}", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for leaf in ("server", "client"):
        sh(*ssl, "req", "-new", *curve, "-keyout", f"{d}/{leaf}.key", "-out", f"{d}/{leaf}.csr",
           "-subj", f"/CN=vpn-{leaf}")
        sh(*ssl, "x509", "-req", "-in", f"{d}/{leaf}.csr", "-CA", f"{d}/ca.pem", "-CAkey",
           f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/{leaf}.pem", "-days", "30",
           "-extfile", ext, "-extensions", leaf)


def setup_network(client_addr=CLIENT_ADDR, server_addr=SERVER_ADDR):
    """The peer namespace, reached over a veth pair; other addresses where the caller's
    namespace already uses 10.0.0.0/24."""
    sh("ip", "netns", "add", NS)
    sh("ip", "netns", "exec", NS, "ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", "vpnveth0", "type", "veth", "peer", "name", "vpnveth1")
    sh("ip", "link", "set", "vpnveth1", "netns", NS)
    sh("ip", "addr", "add", client_addr + "/24", "dev", "vpnveth0")
    sh("ip", "link", "set", "vpnveth0", "up")
    sh("ip", "netns", "exec", NS, "ip", "addr", "add", server_addr + "/24", "dev", "vpnveth1")
    sh("ip", "netns", "exec", NS, "ip", "link", "set", "vpnveth1", "up")


def teardown_network():
    sh("ip", "link", "del", "vpnveth0", check=False)
    sh("ip", "netns", "del", NS, check=False)


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Server:
    """ozta-openvpn (or another program) as server in the peer namespace, on address local. Its
    verify script records the SHA-256 of every password it is given and accepts only the expected
    one. The password comes in the environment: the server's credentials file is written through
    a short line buffer."""

    def __init__(self, name, port, subnet, env, program=OZTA, local=SERVER_ADDR):
        self.dir = os.path.join(WORK, name)
        os.makedirs(self.dir, exist_ok=True)
        self.expected = os.path.join(self.dir, "expected")
        self.seen = os.path.join(self.dir, "seen")
        write(self.expected, "")
        verify = os.path.join(self.dir, "verify.sh")
        write(verify, "#!/bin/sh\n"
                      "hash=$(printf %s \"$password\" | sha256sum | cut -d' ' -f1)\n"
                      f"echo \"$hash\" >> {self.seen}\n"
                      f"[ \"$hash\" = \"$(cat {self.expected})\" ]\n", 0o755)
        config = os.path.join(self.dir, "server.conf")
        write(config, f"dev tun\nproto udp\nlocal {local}\nport {port}\ntopology subnet\n"
                      f"server {subnet} 255.255.255.0\nca {WORK}/ca.pem\ncert {WORK}/server.pem\n"
                      f"key {WORK}/server.key\ndh none\nscript-security 3\n"
                      f"auth-user-pass-verify {verify} via-env\nverb 3\n")
        self.port = port
        self.local = local
        # The first address of its subnet, which it keeps for its own end of the tunnel.
        self.tunnel_addr = subnet.rsplit(".", 1)[0] + ".1"
        self.proc = Process(["ip", "netns", "exec", NS, program, "--config", config],
                            os.path.join(self.dir, "server.log"), env=env)
        wait_for(lambda: "Initialization Sequence Completed" in self.proc.output() or
                 self.proc.proc.poll() is not None, what="VPN server start")
        assert self.proc.proc.poll() is None, self.proc.output()

    def expect(self, password):
        write(self.expected, sha256(password) + "\n")
        write(self.seen, "")

    def seen_hashes(self):
        with open(self.seen) as f:
            return f.read().split()

    def stop(self):
        self.proc.stop()


class Management:
    """A management-interface client: logs in with the password, then sends lines and waits for
    patterns in what arrives."""

    def __init__(self, port, password, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection((MGMT_HOST, port), timeout=1)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.data = ""
        self.expect("ENTER PASSWORD:")
        self.send(password)
        self.expect("SUCCESS: password is correct\r\n")

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def expect(self, pattern, timeout=20):
        """Waits for the pattern (a regular expression) and consumes the text up to its end;
        returns the match."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.data)
            if m:
                self.data = self.data[m.end():]
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} from the management interface; got "
                                     f"{self.data[-2000:]!r}")
            self.sock.settimeout(min(left, 1))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError(f"management connection closed waiting for {pattern!r}; "
                                     f"got {self.data[-2000:]!r}")
            self.data += chunk.decode(errors="replace")

    def close(self):
        self.sock.close()


class Client:
    """A VPN client started as the helper daemon starts ozta-openvpn: the vetted configuration
    (the text, a line feed and "script-security 1") and the daemon's argument list."""
    _port = 8296

    def __init__(self, name, config_text, binary=OZTA, env=None, extra_args=()):
        self.dir = os.path.join(WORK, name)
        os.makedirs(self.dir, exist_ok=True)
        self.config = os.path.join(self.dir, "temporaryVpnConfig.txt")
        write(self.config, config_text + "\n" + "script-security 1")
        self.mgmt_password = "mgmt-" + name
        pass_file = os.path.join(self.dir, "mgmt-pass")
        write(pass_file, self.mgmt_password + "\n", 0o600)
        Client._port += 1
        self.port = Client._port
        args = [binary, "--config", self.config, "--management", MGMT_HOST, str(self.port),
                pass_file, "--management-query-passwords", "--push-peer-info", "--route-nopull",
                "--dh", "none", "--ecdh-curve", "secp256r1:secp384r1:secp521r1", *extra_args]
        self.proc = Process(args, os.path.join(self.dir, "client.log"),
                            env=env if env is not None else PATH_ONLY)
        self.mgmt = None

    def manage(self):
        self.mgmt = Management(self.port, self.mgmt_password)
        return self.mgmt

    def log(self):
        return self.proc.output()

    def exit_code(self, timeout=20):
        return self.proc.proc.wait(timeout=timeout)

    def stop(self):
        if self.mgmt:
            self.mgmt.close()
        self.proc.stop()


def inline(tag, path):
    with open(path) as f:
        return f"<{tag}>\n{f.read()}</{tag}>"


def client_config(server, verb=3, ca=None, extra="", inline_pki=False):
    """A client of server; inline_pki puts the PKI files in as blocks, as the shell hands it."""
    pki = {tag: inline(tag, f"{WORK}/{name}") if inline_pki else f"{tag} {WORK}/{name}"
           for tag, name in (("ca", "ca.pem"), ("cert", "client.pem"), ("key", "client.key"))}
    ca_line = ca if ca is not None else pki["ca"]
    return (f"client\ndev tun\nproto udp\nremote {server.local} {server.port}\nnobind\n"
            f"{ca_line}\n{pki['cert']}\n{pki['key']}\nauth-user-pass\n"
            f"remote-cert-tls server\nconnect-retry 1\nverb {verb}\n{extra}")


def answer_credentials(mgmt, password, user="vpn-user"):
    """Answers the client's credential query; returns the reply line to the password."""
    mgmt.expect(r">PASSWORD:Need 'Auth' username/password\r\n")
    mgmt.send(f'username "Auth" {user}')
    mgmt.expect(r"SUCCESS: 'Auth' username entered, but not yet verified\r\n")
    mgmt.send(f'password "Auth" {password}')
    return mgmt.expect(r"(SUCCESS|ERROR)[^\r\n]*\r\n").group(0).strip()


def wait_state(mgmt, timeout=30):
    """Turns state notifications on and waits for CONNECTED or an authentication failure;
    returns the state line."""
    mgmt.send("state on")
    return mgmt.expect(r">STATE:[^\r\n]*(CONNECTED|AUTH_FAILED|EXITING)[^\r\n]*\r\n|"
                       r">FATAL:[^\r\n]*\r\n|>PASSWORD:Verification Failed[^\r\n]*\r\n",
                       timeout=timeout).group(0).strip()


def reset_workdir():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)


def root_only(path):
    """The namespace's own tmpfs folders are writable by all; a real root folder never is."""
    if os.stat(path).st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        os.chmod(path, 0o755)


def real_bundle(source_dir=OPENVPN_DIR):
    """The built VPN process and its OpenSSL from source_dir, signed into the installed bundle
    with the files they seal."""
    installed = helper_env.OPENVPN_DIR
    for path in ("/Applications/Zarn Client", helper_env.BUNDLE):
        root_only(path)
    sealed = [arg for name in RESOURCES for arg in ("--resource", name)]
    for name in RESOURCES + ["ozta-openvpn", "openssl"]:
        shutil.copy(os.path.join(source_dir, name), os.path.join(installed, name))
    for name in ("ozta-openvpn", "openssl"):
        subprocess.run([binary("tools", "wm-codesign", "wm-codesign"), "--identifier", name,
                        *sealed, os.path.join(installed, name)], check=True)


def shell_files(config="client\ndev tun\nremote vpn.example 1194\n", expiry=None):
    """The shell's configuration, validation file (path and expiry) and management password."""
    os.makedirs(SHELL_DIR, mode=0o755, exist_ok=True)
    for path in (CONFIG, VALIDATION, PASS):
        if os.path.exists(path):
            os.remove(path)  # new files: an owner set by a test goes with them
    write(CONFIG, config, 0o600)
    write(VALIDATION, f"{CONFIG}\n{expiry if expiry is not None else time.time() + 600}\n", 0o600)
    write(PASS, "secret\n", 0o600)
