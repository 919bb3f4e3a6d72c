"""The daemon's VPN start as installed, with the bundle's two programs as signed fakes (see
fake_vpn_tools.cpp): each outcome of the start is one status in the reply. Everything runs in
tests/nsrun.sh's namespaces."""
import os
import signal
import socket
import stat
import subprocess
import time

import pytest

from conftest import binary
from fake_vpn import SANITIZED, alive, fakes, helper, mode  # noqa: F401 (fixture)
from helper_env import BUNDLE, ERR_LOG, OPENVPN_DIR, daemon_pids, read, request, write
from vpn_env import CONFIG, PASS, SHELL_DIR, VALIDATION, VETTED, shell_files


def start(pass_path=PASS, validation=VALIDATION, resources=BUNDLE):
    return request("start", f"ovpnMgmtPortPassPath=s:{pass_path}",
                   f"validationFilePath=s:{validation}", f"OSXResourcesPath=s:{resources}",
                   timeout_ms=30000)


def test_started_process_holds_its_port_with_the_vetted_copy(helper):
    reply = start(resources="/somewhere/else")
    assert reply["startStatus"] == 0, read(ERR_LOG)[-3000:]
    assert reply["exitCode"] == 0
    assert reply["localNetworkCidrsString"] == "" and reply["ovpnStartedWithNoLanCidrsFlag"] is False
    pid, port = reply["ovpnPid"], reply["ovpnMgmtPort"]
    assert 8296 <= port <= 8395 and alive(pid)
    args = read(f"/run/fake-ovpn-{pid}.args").split("\n--env--\n")
    assert args[0].split("\n")[1:] == [
        "--config", VETTED, "--management", "127.0.0.1", str(port), PASS,
        "--management-query-passwords", "--push-peer-info", "--route-nopull", "--dh", "none",
        "--ecdh-curve", "secp256r1:secp384r1:secp521r1"]
    # The bundle is the caller's own, whatever path it sent.
    assert sorted(args[1].split("\n")[:-1]) == sorted([
        f"LD_LIBRARY_PATH={OPENVPN_DIR}", f"OPENSSL_MODULES={OPENVPN_DIR}",
        f"OPENSSL_CONF={OPENVPN_DIR}/openssl.cnf"])
    assert "is not the caller's bundle" in read(ERR_LOG)
    assert read(VETTED) == read(CONFIG) + "\nscript-security 1"
    assert stat.S_IMODE(os.stat(VETTED).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(VETTED)).st_mode) == 0o700
    assert read("/proc/sys/net/ipv4/ip_forward").strip() == "0"
    # Started by its name in its folder: kernels before 6.14 name the process after the last part
    # of what was executed, so pgrep finds it as ozta-openvpn on every kernel.
    assert os.path.basename(read(f"/run/fake-ovpn-{pid}.execfn").strip()) == "ozta-openvpn"


def test_shell_files_that_are_no_regular_files_of_a_real_file_system(helper):
    # A setuid program a user started: its /proc files look root's own, its text is the user's.
    su = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "su", "-c",
                           "true", "root"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        cmdline = f"/proc/{su.pid}/cmdline"
        assert os.stat(cmdline).st_uid == 0
        assert start(pass_path=cmdline)["startStatus"] == 6
        assert start(validation=cmdline)["startStatus"] == 6
        os.mkfifo(SHELL_DIR + "/fifo", 0o600)
        assert start(pass_path=SHELL_DIR + "/fifo")["startStatus"] == 6
    finally:
        su.kill()
        su.wait()
    assert fakes() == []


def test_named_files_are_opened_only_once_checked(helper):
    """A configuration naming the console user's own terminal: the daemon never opens it, so it
    gets no controlling terminal and ^C on that terminal reaches nothing of it."""
    master, slave = os.openpty()
    pts = os.ttyname(slave)
    os.chown(pts, 65534, 65534)
    owner = "/dev/console"
    console = os.stat(owner)
    subprocess.run(["mount", "--bind", pts, owner], check=True)
    try:
        shell_files(f"client\nca {pts}\n")
        assert start()["startStatus"] == 3
        [daemon] = daemon_pids()
        assert open(f"/proc/{daemon}/stat").read().rsplit(")", 1)[1].split()[4] == "0"  # tty_nr
        os.write(master, b"\x03")
        time.sleep(0.3)
        assert daemon_pids() == [daemon]
    finally:
        subprocess.run(["umount", owner], check=False)
        os.close(master)
        os.close(slave)
    assert os.stat(owner).st_uid == console.st_uid


def test_nobody_at_the_console_means_no_named_files(helper):
    # The console resolves to root: a named root-only file is refused, inline blocks still work.
    shell_files("client\nauth-user-pass /etc/shadow\n")
    assert start()["startStatus"] == 3
    shell_files("client\n<ca>\nMIIB\n</ca>\nauth-user-pass\n")
    assert start()["startStatus"] == 0


@pytest.mark.parametrize("blank", ["\v", "\r", "\f"])
def test_paths_behind_blanks_the_vpn_process_splits_at(helper, blank):
    for directive in ("auth-user-pass", "ca", "cert"):
        shell_files(f"client\n{directive}{blank}/etc/shadow\n")
        assert start()["startStatus"] == 3, directive
    assert fakes() == []


@pytest.mark.parametrize("word, status, launched", [
    ("exit", 9, True), ("late", 2, True), ("second", 2, True), ("nobody", 2, True)])
def test_fake_modes(helper, word, status, launched):
    mode(word)
    reply = start()
    if word == "exit" and SANITIZED:
        # Its sanitizer runtime starts slowly enough for the first check to see it running.
        status = reply["startStatus"] if reply["startStatus"] in (2, 9) else status
    assert reply["startStatus"] == status, read(ERR_LOG)[-3000:]
    assert reply["ovpnPid"] > 0 and 8296 <= reply["ovpnMgmtPort"] <= 8395
    if status == 2:
        # Killed before the reply; its reaper leaves no zombie behind.
        for _ in range(50):
            if not alive(reply["ovpnPid"]):
                break
            time.sleep(0.1)
        assert not alive(reply["ovpnPid"])


def test_all_ports_busy(helper):
    held = []
    for port in range(8296, 8396):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen()
        held.append(s)
    try:
        reply = start()
    finally:
        for s in held:
            s.close()
    assert (reply["startStatus"], reply["ovpnPid"], reply["ovpnMgmtPort"]) == (9, -1, -1)
    assert fakes() == []
    assert "All ports from 8296 to 8395 are occupied. Returning -1" in read(ERR_LOG)


def padded_config(size):
    head = "client\n"
    line = "#" + "x" * 99998 + "\n"
    body = line * ((size - len(head)) // len(line))
    rest = size - len(head) - len(body)
    return head + body + ("#" + "y" * (rest - 2) + "\n" if rest >= 2 else " " * rest)


@pytest.mark.parametrize("size, status", [(10485760, 0), (10485761, 6)])
def test_config_size_limit(helper, size, status):
    config = padded_config(size)
    assert len(config) == size
    shell_files(config)
    assert start()["startStatus"] == status


def test_files_the_shell_did_not_write_alone(helper, tmp_path):
    cases = []
    # A link as the password or validation file, or as the configuration path.
    os.symlink(PASS, SHELL_DIR + "/pass-link")
    cases.append(dict(pass_path=SHELL_DIR + "/pass-link"))
    os.symlink(VALIDATION, SHELL_DIR + "/validation-link")
    cases.append(dict(validation=SHELL_DIR + "/validation-link"))
    for kw in cases:
        assert start(**kw)["startStatus"] == 6, kw
    os.symlink(CONFIG, SHELL_DIR + "/link.ovpn")
    write(VALIDATION, f"{SHELL_DIR}/link.ovpn\n{time.time() + 600}\n", 0o600)
    assert start()["startStatus"] == 6
    for expiry in (time.time() - 1, "inf", "0x7fffffff"):
        shell_files(expiry=expiry)
        assert start()["startStatus"] == 6, expiry
    for path in (CONFIG, VALIDATION, PASS):
        shell_files()
        os.chown(path, 65534, 65534)
        assert start()["startStatus"] == 6, path
    shell_files()
    os.chmod(SHELL_DIR, 0o777)
    assert start()["startStatus"] == 6
    os.chmod(SHELL_DIR, 0o755)
    # A validation file without its expiry line is an error of its own.
    write(VALIDATION, CONFIG, 0o600)
    assert start()["startStatus"] == 1
    assert fakes() == []


def test_rejected_config_leaves_no_copy(helper):
    start()
    assert os.path.exists(VETTED)
    for pid in fakes():
        os.kill(pid, signal.SIGKILL)
    shell_files("client\nup /bin/sh\n")
    assert start()["startStatus"] == 3
    shell_files("client\n")
    os.makedirs(VETTED + ".new")  # the copy cannot be written
    assert start()["startStatus"] == 1
    assert not os.path.exists(VETTED)
    os.rmdir(VETTED + ".new")


@pytest.mark.parametrize("providers, status", [
    (None, 0),
    ("  fips\n    name: F\n    version: 3\n    status: active\n  base\n    name: B\n"
     "    version: 3\n    status: active\n", 5),
    ("  base\n    name: B\n    version: 3\n    status: active\n", 5),
    ("  fips\n    name: F\n    version: 3\n    status: inactive\n", 5)])
def test_provider_lists(helper, providers, status):
    if providers is not None:
        write("/run/fake-openssl-providers", providers)
    assert start()["startStatus"] == status


def test_bundle_others_can_write_or_unsigned(helper):
    os.chmod(OPENVPN_DIR, 0o777)
    assert start()["startStatus"] == 8
    os.chmod(OPENVPN_DIR, 0o755)
    os.chmod(OPENVPN_DIR + "/fips.so", 0o666)
    assert start()["startStatus"] == 8
    os.chmod(OPENVPN_DIR + "/fips.so", 0o644)
    # Signed, but without the OpenSSL files sealed.
    codesign = binary("tools", "wm-codesign", "wm-codesign")
    subprocess.run([codesign, "--identifier", "openssl", OPENVPN_DIR + "/openssl"], check=True)
    assert start()["startStatus"] == 5
    subprocess.run([codesign, "--identifier", "ozta-openvpn", OPENVPN_DIR + "/ozta-openvpn"],
                   check=True)
    assert start()["startStatus"] == 8
    os.remove(OPENVPN_DIR + "/ozta-openvpn.sig")
    assert start()["startStatus"] == 8
    assert "openvpn sec code validation failed" in read(ERR_LOG)
    assert fakes() == []


def test_failing_sysctl_kills_the_process(helper):
    forward = "/proc/sys/net/ipv4/ip_forward"
    subprocess.run(["mount", "--bind", forward, forward], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", forward], check=True)
    try:
        reply = start()
    finally:
        subprocess.run(["umount", forward], check=False)
    assert reply["startStatus"] == 7
    time.sleep(0.5)
    assert not alive(reply["ovpnPid"])
