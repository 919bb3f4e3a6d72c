"""The privileged helper daemon as installed: the supervisor stand-in starts it from a real job
property list on the first connection; clients are signed or unsigned copies of helper-request in
an application bundle under /Applications. Everything runs in tests/nsrun.sh's namespaces."""
import os
import shutil
import signal
import subprocess

import pytest

from conftest import wait_for
from helper_env import (BUNDLE, CLIENT, DAEMON, ERR_LOG, HELPER_FILE, LABEL, LOG_DIR, OPENVPN_DIR,
                        OUT_LOG, OUT_OLD, PLIST, REQUEST, ask, daemon_pids, install, read, remove,
                        request, signed_copy, write)

SEVEN = ["start", "terminate", "kill", "version", "uninstall", "restore_dns", "fix_dns"]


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
    assert "executed another program after connecting" in read(ERR_LOG)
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
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    assert request("uninstall", prefix=as_nobody) == {"exitCode": 0}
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
    assert request("restore_dns", timeout_ms=1000) is None
    wait_for(lambda: os.path.exists("/run/client-down-ran"), what="client.down")
    assert read("/run/client-down-ran") == OPENVPN_DIR + "/client.down\n"
    os.remove("/run/client-down-ran")
    evil = "/Applications/Zarn Client/Evil;echo injected >&2;.app"
    signed_copy(REQUEST, evil + "/Contents/MacOS/OZTAHelperTool", "com.zarn.ozta.helper-app")
    write(evil + "/Contents/Resources/openvpn/client.down", "#!/bin/sh\necho \"$0\" >> /run/client-down-ran\n",
          0o755)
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
