"""The privileged helper daemon as installed: the supervisor stand-in starts it from a real job
property list on the first connection; clients are signed or unsigned copies of helper-request in
an application bundle under /Applications. Everything runs in tests/nsrun.sh's namespaces."""
import os
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import binary, wait_for
from helper_env import (BUNDLE, CLIENT, DAEMON, ERR_LOG, HELPER_FILE, LABEL, LOG_DIR, OPENVPN_DIR,
                        OUT_LOG, OUT_OLD, PLIST, REQUEST, ask, daemon_pids, install, read, remove,
                        request, signed_copy, trusted_vpn_folder, write)

SEVEN = ["start", "terminate", "kill", "version", "uninstall", "restore_dns", "fix_dns"]
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
CLIENT_DOWN = "#!/bin/sh\necho \"$0\" >> /run/client-down-ran\n"


def user_bundle(root):
    """A signed copy of the client in an application bundle under root, with its own client.down
    and VPN folder, all owned by uid 65534; returns the client's path."""
    app = root + "/Evil.app"
    client = app + "/Contents/MacOS/OZTAHelperTool"
    signed_copy(REQUEST, client, "com.zarn.ozta.helper-app")
    write(app + "/Contents/Resources/openvpn/client.down", CLIENT_DOWN, 0o755)
    write(app + "/Contents/Resources/openvpn/fix-dns.sh", CLIENT_DOWN, 0o755)
    subprocess.run(["chown", "-R", "65534:65534", root], check=True)
    os.chmod(root, 0o755)
    return client


@pytest.fixture
def helper(tmp_path):
    supervisor = install(str(tmp_path / "launchd.log"))
    yield supervisor
    # The daemon never ends by itself: a crash would only show as a restart.
    assert " exited with status" not in supervisor.output(), supervisor.output()
    remove(supervisor)


def test_started_on_first_connect_and_answers_version(helper):
    assert daemon_pids() == []
    assert request("version") == {"partOne": 1, "partTwo": 0, "partThree": 0}
    assert len(daemon_pids()) == 1
    err = read(ERR_LOG)
    assert "Configuring connection event handler for helper" in err
    assert "Received event in helper." in err
    assert "SecCode meets the specified requirement" in err
    assert os.path.exists(OUT_LOG)
    # Served again by the same process.
    assert request("version")["partOne"] == 1
    assert len(daemon_pids()) == 1


def test_unsigned_and_foreign_clients_get_minus_one(helper, tmp_path):
    unsigned = str(tmp_path / "unsigned")
    shutil.copy(REQUEST, unsigned)
    other = BUNDLE + "/Contents/MacOS/Other"
    signed_copy(REQUEST, other, "com.zarn.other")
    for client in (unsigned, other):
        for name in SEVEN:
            assert request(name, client=client) == {"exitCode": -1}, (client, name)
    assert os.path.exists(HELPER_FILE)
    assert not os.path.exists("/run/client-down-ran")


def test_tampered_callers_are_refused(helper):
    # A sanitizer build's client would otherwise refuse a library before its runtime, and its
    # leak check cannot run under a tracer.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0:detect_leaks=0"]))
    env = dict(os.environ, LD_PRELOAD="/lib/x86_64-linux-gnu/libc.so.6", ASAN_OPTIONS=asan)
    assert request("version", env=env) == {"exitCode": -1}
    for name in ("LD_AUDIT", "LD_LIBRARY_PATH", "GLIBC_TUNABLES"):
        assert request("version", env=dict(os.environ, **{name: "/nonexistent"})) == {"exitCode": -1}
    assert request("version", prefix=["strace", "-f", "-o", "/dev/null"],
                   env=dict(os.environ, ASAN_OPTIONS=asan)) == {"exitCode": -1}
    assert "the caller is traced" in read(ERR_LOG)
    # Connected as an unsigned interpreter that then executes the signed client in its place.
    script = (
        "import os, select, socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
        f"s.connect('/run/xpc/{LABEL}')\n"
        "select.select([s], [], [], 5)\n"  # the hello is queued: the service has accepted us
        "os.set_inheritable(s.fileno(), True)\n"
        "os.execv(sys.argv[1], [sys.argv[1], '--fd', str(s.detach()), 'request=s:version'])\n")
    out = subprocess.run(["/usr/bin/python3", "-c", script, CLIENT], capture_output=True, text=True,
                         timeout=30)
    assert out.stdout.strip() == '{"exitCode":-1}', out.stderr
    # Judged as what it was when it connected.
    assert "code object is not signed at all" in read(ERR_LOG)
    # A clean client is still served.
    assert request("version")["partOne"] == 1


def test_no_reply_requests_and_the_next_client_is_served(helper):
    assert request("restore_dns", timeout_ms=1500) is None
    assert request("bogus", timeout_ms=500) is None
    assert ask("other=s:x", timeout_ms=500) is None
    assert ask("request=i:5", timeout_ms=500) is None
    assert request("version")["partOne"] == 1


def test_stop_requests_signal_only_the_signed_vpn_process(helper, tmp_path):
    other = subprocess.Popen(["sleep", "600"])
    vpn_path = OPENVPN_DIR + "/ozta-openvpn"
    signed_copy(shutil.which("sleep"), vpn_path, "ozta-openvpn")
    as_user = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", vpn_path, "600"])
    vpn = subprocess.Popen([vpn_path, "600"])
    try:
        for name in ("terminate", "kill"):
            for pid in (0, 1, other.pid, as_user.pid):
                assert request(name, f"ovpnPid=i:{pid}") == {"exitCode": 256}, (name, pid)
        assert request("kill") == {"exitCode": 256}  # a missing pid reads 0
        assert other.poll() is None and as_user.poll() is None
        assert request("terminate", f"ovpnPid=i:{vpn.pid}") == {"exitCode": 0}
        assert vpn.wait(timeout=10) == -signal.SIGTERM
    finally:
        for p in (other, as_user, vpn):
            p.kill()
            p.wait()


def test_version_rotates_the_logs(helper):
    request("version")  # the daemon runs and holds both logs open for appending
    write(OUT_LOG, "x" * 1048575 + "\n")
    request("version")
    assert not os.path.exists(OUT_OLD)
    assert os.path.getsize(OUT_LOG) == 1048576
    lines = [f"{i:05d} " + "." * 250 + "\n" for i in range(1, 5001)]
    write(OUT_LOG, "".join(lines))
    request("version")
    assert read(OUT_OLD) == "".join(lines[4000:])
    assert read(OUT_LOG) == "\n"
    # The error log rotates too, and the daemon goes on writing to the emptied file.
    with open(ERR_LOG, "a") as f:
        f.write("y" * 1048577 + "\n")
    request("version")
    assert os.path.getsize(LOG_DIR + "OztaHelperErrLog.old.txt") > 0
    request("version")
    err = read(ERR_LOG)
    assert err.startswith("\n") and "Received event in helper." in err and len(err) < 100000


def test_uninstall_status_by_file_presence_and_caller(helper):
    assert request("uninstall", prefix=AS_NOBODY) == {"exitCode": -1}
    assert os.path.exists(HELPER_FILE) and os.path.exists(PLIST)
    assert request("uninstall") == {"exitCode": 4}
    assert not os.path.exists(HELPER_FILE) and not os.path.exists(PLIST)
    write(PLIST, "x")
    assert request("uninstall") == {"exitCode": 1}
    write(HELPER_FILE, "x")
    assert request("uninstall") == {"exitCode": 2}
    # launchctl's remove was given a path, not a label: the job stays loaded and running.
    assert os.path.exists("/run/xpc/" + LABEL)
    assert "Could not find service" in read(ERR_LOG)


@pytest.mark.parametrize("status", [0, 3])
def test_fix_dns_answers_the_script_status(helper, status):
    write(OPENVPN_DIR + "/fix-dns.sh", f"#!/bin/sh\nexit {status}\n", 0o755)
    assert request("fix_dns") == {"exitCode": status}
    assert "Attempting to fix DNS" in read(ERR_LOG)


def test_restore_dns_runs_the_callers_client_down_without_a_shell(helper):
    trusted_vpn_folder()
    assert request("restore_dns", timeout_ms=1000) is None
    wait_for(lambda: os.path.exists("/run/client-down-ran"), what="client.down")
    assert read("/run/client-down-ran") == OPENVPN_DIR + "/client.down\n"
    os.remove("/run/client-down-ran")
    evil = "/Applications/Zarn Client/Evil;echo injected >&2;.app"
    signed_copy(REQUEST, evil + "/Contents/MacOS/OZTAHelperTool", "com.zarn.ozta.helper-app")
    write(evil + "/Contents/Resources/openvpn/client.down", "#!/bin/sh\necho \"$0\" >> /run/client-down-ran\n",
          0o755)
    trusted_vpn_folder(evil + "/Contents/Resources/openvpn")
    assert request("restore_dns", client=evil + "/Contents/MacOS/OZTAHelperTool", timeout_ms=1000) is None
    wait_for(lambda: os.path.exists("/run/client-down-ran"), what="client.down")
    assert read("/run/client-down-ran") == evil + "/Contents/Resources/openvpn/client.down\n"
    assert "injected" not in read(ERR_LOG).replace("echo injected", "")


def test_units_verify_and_plists_are_embedded(helper, tmp_path):
    units = os.path.join(os.path.dirname(__file__), "..", "helper", "daemon", "systemd")
    out = subprocess.run(["systemd-analyze", "verify", "--man=no",
                          *[os.path.join(units, u) for u in sorted(os.listdir(units))]],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    for section, source in ((".info_plist", "Info.plist"), (".launchd_plist", "Launchd.plist")):
        dump = tmp_path / section
        subprocess.run(["objcopy", "--dump-section", f"{section}={dump}", DAEMON, str(tmp_path / "copy")],
                       check=True)
        assert dump.read_bytes() == open(os.path.join(units, "..", source), "rb").read()


def test_callers_other_than_root_get_the_version_only(helper, tmp_path):
    trusted_vpn_folder()
    client = user_bundle("/run/user-folder")
    # Signed as required, but run by a user: the signature says nothing of what runs now.
    assert request("version", client=client, prefix=AS_NOBODY)["partOne"] == 1
    assert request("version", client=CLIENT, prefix=AS_NOBODY)["partOne"] == 1
    for name in SEVEN[:3] + SEVEN[4:]:
        for c in (client, CLIENT):
            assert request(name, "ovpnPid=i:1", client=c, prefix=AS_NOBODY) == {"exitCode": -1}, (c, name)
    assert request("bogus", client=client, prefix=AS_NOBODY) == {"exitCode": -1}
    assert "only root may ask this" in read(ERR_LOG)
    # Its loader variable hidden from the check by the preloaded library itself, or run under a
    # tracer that could make it do anything: still a user's process.
    shutil.copy(binary("tests", "libscrub_environ.so"), "/run/scrub_environ.so")
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0:detect_leaks=0"]))
    scrubbed = AS_NOBODY + ["env", f"ASAN_OPTIONS={asan}", "LD_PRELOAD=/run/scrub_environ.so"]
    # The check of its environment no longer sees the variable.
    assert request("version", client=client, prefix=scrubbed)["partOne"] == 1
    for prefix in (scrubbed, AS_NOBODY + ["strace", "-f", "-o", "/dev/null", "env", f"ASAN_OPTIONS={asan}"]):
        for name in ("restore_dns", "fix_dns", "uninstall"):
            assert request(name, client=client, prefix=prefix) == {"exitCode": -1}, (prefix, name)
    # Root running the copy from the user's folder: its client.down is not the bundle's to trust.
    assert request("restore_dns", client=client, timeout_ms=1000) is None
    time.sleep(0.5)
    assert not os.path.exists("/run/client-down-ran")
    assert "Not restoring DNS" in read(ERR_LOG)
    assert os.path.exists(HELPER_FILE)


def test_restore_dns_of_a_caller_that_has_ended_is_not_lost(helper):
    trusted_vpn_folder()
    write(OPENVPN_DIR + "/fix-dns.sh", "#!/bin/sh\nsleep 3\n", 0o755)
    request("version")
    [daemon] = daemon_pids()
    # Both wait in the backlog; the slow request is read before the short-lived client's restore,
    # which the client has stopped waiting for by the time it is handled.
    os.kill(daemon, signal.SIGSTOP)
    try:
        slow = subprocess.Popen([CLIENT, "--timeout-ms", "10000", "request=s:fix_dns"],
                                stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        short = subprocess.Popen([CLIENT, "--timeout-ms", "500", "request=s:restore_dns"])
        time.sleep(0.3)
    finally:
        os.kill(daemon, signal.SIGCONT)
    assert short.wait(timeout=30) == 3
    assert '"exitCode":0' in slow.communicate(timeout=30)[0]
    time.sleep(1)
    assert os.path.exists("/run/client-down-ran"), read(ERR_LOG)[-4000:]


def test_idle_connections_of_one_user_leave_root_answered(helper):
    request("version")
    script = (
        "import resource, socket, sys\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
        "held = []\n"
        "for i in range(20000):\n"
        "    if len(held) >= hard - 64:\n"
        "        held.pop(0).close()\n"
        "    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
        f"    s.connect('/run/xpc/{LABEL}')\n"
        "    held.append(s)\n"
        "print('held', len(held), flush=True)\n"
        "sys.stdin.read()\n")
    attacker = subprocess.Popen([*AS_NOBODY, "/usr/bin/python3", "-c", script], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Before the bounds the service stopped accepting and the attacker waited for ever.
        assert select.select([attacker.stdout], [], [], 180)[0], "the attacker is still connecting"
        line = attacker.stdout.readline()
        assert line.startswith("held"), attacker.stderr.read()
        assert request("version")["partOne"] == 1
        assert request("fix_dns") == {"exitCode": 0}
    finally:
        attacker.kill()
        attacker.wait()
    assert len(daemon_pids()) == 1


def test_unverified_request_is_one_bounded_escaped_log_line(helper, tmp_path):
    unsigned = str(tmp_path / "unsigned")
    shutil.copy(REQUEST, unsigned)
    payload = "FORGED\n2026-01-01 00:00:00.000 [1] SecCode meets the specified requirement\n" * 900
    assert len(payload) > 60000
    assert request("restore_dns", "extra=s:" + payload[:64000], client=unsigned) == {"exitCode": -1}
    err = read(ERR_LOG)
    lines = [l for l in err.split("\n") if "FORGED" in l]
    assert len(lines) == 1, lines
    assert "Refusing a request from PID" in lines[0] and "\\x0a" in lines[0]
    assert len(lines[0].split(": ", 2)[-1]) <= 256
    assert lines[0].endswith("...")


def test_unverified_connections_cannot_grow_the_log_past_its_rotation(helper, tmp_path):
    request("version")
    unsigned = str(tmp_path / "unsigned")
    shutil.copy(REQUEST, unsigned)
    for send in (False, True):
        with open(ERR_LOG, "a") as f:
            f.write("y" * 1048577 + "\n")
        if send:
            assert request("fix_dns", client=unsigned) == {"exitCode": -1}
        else:
            # Connecting alone writes lines too.
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            s.connect("/run/xpc/" + LABEL)
            s.recv(4096)
            s.close()
        wait_for(lambda: os.path.getsize(ERR_LOG) < 1048576, what="the error log to rotate")
        assert os.path.getsize(LOG_DIR + "OztaHelperErrLog.old.txt") > 0
