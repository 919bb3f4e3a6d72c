"""The helper app as the shell runs it: the signed OZTAHelperTool in the application bundle,
talking to the installed daemon, with the VPN bundle's programs as signed fakes. Everything runs
in tests/nsrun.sh's namespaces."""
import contextlib
import json
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import time

import pytest

from conftest import Process, binary, wait_for
from fake_vpn import alive, helper, mode  # noqa: F401 (fixture)
from helper_env import (BUNDLE, CLIENT, DAEMON, ERR_LOG, HELPER_FILE, LABEL, OPENVPN_DIR, PLIST,
                        read, remove, signed_copy, write)
from vpn_env import PASS, VALIDATION

APP = binary("helper", "OZTAHelperTool")
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture
def app(helper):
    signed_copy(APP, CLIENT, "com.zarn.ozta.helper-app")
    yield helper


def run(*args, prefix=(), timeout=120):
    return subprocess.run([*prefix, CLIENT, *args], capture_output=True, text=True, timeout=timeout)


def start():
    out = run("--start", PASS, VALIDATION)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("args, output, status", [
    ((), "Invalid use, needs command.", 1),
    (("--kill",), "Invalid use. Missing required arguments", 1),
    (("--start", "x"), "Invalid use. Missing required arguments", 1),
    (("--isAlive", "5"), "Invalid use. Missing required arguments", 1),
    (("--kill", "abc"), "Invalid argument - OVPN PID abc is not valid", 1),
    (("--isAlive", "12", "x8296"), "Invalid argument - OVPN management port x8296 is not valid", 1),
    (("--bogus",), "", 0),
])
def test_command_line(app, args, output, status):
    out = run(*args)
    assert (out.stdout, out.returncode) == (output, status)


def test_start_prints_five_keys_and_kill_escalates(app):
    mode("ignore-term")
    result = start()
    assert set(result) == {"OvpnPid", "OvpnMgmtPort", "StartStatus", "LocalNetworkCidrsString",
                           "OvpnStartedWithNoLanCidrsFlag"}
    assert result["StartStatus"] == 0, read(ERR_LOG)[-2000:]
    assert result["LocalNetworkCidrsString"] == "" and result["OvpnStartedWithNoLanCidrsFlag"] is False
    pid = result["OvpnPid"]
    out = run("--kill", str(pid))
    assert out.stdout == "Kill success."
    assert out.stderr.count("Attempt to terminate process PID") == 2
    assert out.stderr.count("Attempt to kill process PID") == 1
    assert not alive(pid)
    # Not running: nothing is sent.
    out = run("--kill", str(pid))
    assert out.stdout == "Kill success." and "Attempt" not in out.stderr


def test_dead_daemon_reads_as_a_failed_start(app):
    os.rename("/run/xpc/" + LABEL, "/run/xpc/away")
    try:
        result = start()
    finally:
        os.rename("/run/xpc/away", "/run/xpc/" + LABEL)
    assert result == {"OvpnPid": -1, "OvpnMgmtPort": -1, "StartStatus": 1}


def test_is_alive_kills_on_a_second_listener(app):
    result = start()
    pid, port = result["OvpnPid"], result["OvpnMgmtPort"]
    other = socket.socket()
    other.bind(("127.0.0.2", port))
    other.listen()
    try:
        out = run("--isAlive", str(pid), str(port))
    finally:
        other.close()
    assert out.stdout == ""
    assert out.stderr.count("Kill process executed") == 1
    assert "Restoring DNS" not in out.stderr
    wait_for(lambda: not alive(pid), what="the VPN process to end")
    assert not os.path.exists("/run/client-down-ran")


def test_is_alive_restores_dns_after_exit(app):
    result = start()
    pid = result["OvpnPid"]
    watch = subprocess.Popen([CLIENT, "--isAlive", str(pid), str(result["OvpnMgmtPort"])],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    assert watch.poll() is None
    os.kill(pid, signal.SIGKILL)
    out, err = watch.communicate(timeout=30)
    assert out == "" and "Restoring DNS, executing client.down script" in err
    wait_for(lambda: os.path.exists("/run/client-down-ran"), what="client.down")


def test_fix_dns_init_and_uninstall(app):
    assert run("--fixDns").stdout == "Fix DNS success."
    # The installed daemon answers the current version: nothing to install, nothing printed.
    out = run("--init")
    assert out.stdout == "" and "Existing helper is same version" in out.stderr
    # No administrator's consent without root.
    out = run("--uninstall", prefix=AS_NOBODY)
    assert out.stdout == "" and "Failed to create auth ref" in out.stderr
    assert os.path.exists(HELPER_FILE)
    assert run("--uninstall").stdout == "uninstall success"
    assert not os.path.exists(HELPER_FILE) and not os.path.exists(PLIST)


REQUIREMENT = ('identifier "{}" and anchor apple generic and '
               'certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and '
               'certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and '
               'certificate leaf[subject.OU] = "Q7RM2T4XZ9"')
BLESSED = BUNDLE + "/Contents/Library/LaunchServices/" + LABEL


@pytest.fixture
def bundle(tmp_path):
    """An application bundle holding the app and the daemon to bless, and the supervisor with no
    job loaded yet."""
    signed_copy(APP, CLIENT, "com.zarn.ozta.helper-app")
    signed_copy(DAEMON, BLESSED, LABEL)
    write(OPENVPN_DIR + "/fix-dns.sh", "#!/bin/sh\nexit 0\n", 0o755)
    requirement = REQUIREMENT.format(LABEL).replace('"', "&quot;")
    write(BUNDLE + "/Contents/Info.plist",
          '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
          f"\t<key>SMPrivilegedExecutables</key>\n\t<dict>\n\t\t<key>{LABEL}</key>\n"
          f"\t\t<string>{requirement}</string>\n\t</dict>\n</dict>\n</plist>\n")
    os.makedirs("/Library/LaunchDaemons", exist_ok=True)
    if os.path.exists("/run/wm-launchd/control"):
        os.remove("/run/wm-launchd/control")  # an earlier test's
    supervisor = Process([binary("tools", "launchd-standin", "wm-launchd")],
                         str(tmp_path / "launchd.log"))
    wait_for(lambda: os.path.exists("/run/wm-launchd/control"), what="supervisor")
    yield supervisor
    remove(supervisor)


def test_init_blesses_once_and_refuses_a_wrongly_signed_daemon(bundle):
    # No administrator's consent without root: nothing is asked of the supervisor.
    out = run("--init", prefix=AS_NOBODY)
    assert out.stdout == "Helper failed to install." and "Failed to create auth ref" in out.stderr
    assert "bless" not in bundle.output()
    out = run("--init")
    assert out.stdout == "", out.stderr + bundle.output()
    assert stat.S_IMODE(os.stat(HELPER_FILE).st_mode) == 0o544 and os.stat(HELPER_FILE).st_uid == 0
    assert os.path.exists(PLIST)
    # A connection starts the installed daemon.
    assert run("--fixDns").stdout == "Fix DNS success."
    out = run("--init")
    assert out.stdout == "" and "Existing helper is same version" in out.stderr
    assert bundle.output().count("blessed " + LABEL) == 1
    # A daemon in the bundle that its requirement does not name is not installed.
    assert run("--uninstall").stdout == "uninstall success"
    signed_copy(DAEMON, BLESSED, "com.zarn.other")
    out = run("--init")
    assert out.stdout == "Helper failed to install."
    assert not os.path.exists(HELPER_FILE)
    assert "does not meet the bundle's requirement" in bundle.output()


def test_bless_takes_only_the_helpers_own_label(bundle):
    # A caller inside the bundle, so that the bundle's own lists are what is read.
    caller = BUNDLE + "/Contents/MacOS/python3"
    shutil.copy("/usr/bin/python3", caller)
    # The same daemon under another name: it meets the entry's requirement but is not that job.
    signed_copy(DAEMON, BUNDLE + "/Contents/Library/LaunchServices/com.other", LABEL)
    requirement = REQUIREMENT.format(LABEL).replace('"', "&quot;")
    entries = "".join(f"\t\t<key>{label}</key>\n\t\t<string>{requirement}</string>\n"
                      for label in (LABEL, "com.other", "../../../etc/cron.d/x"))
    write(BUNDLE + "/Contents/Info.plist",
          '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
          f"\t<key>SMPrivilegedExecutables</key>\n\t<dict>\n{entries}\t</dict>\n</dict>\n</plist>\n")
    script = ("import socket, sys\n"
              "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
              "s.connect('/run/wm-launchd/control')\n"
              "s.send(b'bless\\n' + sys.argv[1].encode())\n"
              "print(s.recv(32).decode())\n")
    for label, why in (("com.other", "the helper's own label is not com.other"),
                       ("../../../etc/cron.d/x", "not a job label"),
                       ("a/b", "not a job label"), ("..", "not a job label")):
        out = subprocess.run([caller, "-c", script, label], capture_output=True, text=True, timeout=30)
        assert out.stdout.strip() == "1", out.stderr
        assert why in bundle.output()
    assert not os.path.exists("/etc/cron.d/x") and not os.listdir("/Library/LaunchDaemons")
    assert not os.path.exists(HELPER_FILE)


POLICY = os.path.join(os.path.dirname(__file__), "..", "helper", "daemon",
                      "com.halvorzarn.ozta.helper.policy")


@pytest.fixture
def polkit(tmp_path):
    """A system bus and polkitd of the namespace's own, with a rule granting nobody the helper's
    actions; the host's bus and authority are never touched."""
    yield from polkit_with_rules(tmp_path, {"50-helper-test.rules": (
        'polkit.addRule(function(action, subject) {\n'
        '  if (action.id.indexOf("com.halvorzarn.ozta.helper.") == 0 && subject.user == "nobody")\n'
        '    return polkit.Result.YES;\n});\n')})


# The distribution's default: administrators are the sudo group. Written here so that rules a
# machine adds under /usr/share/polkit-1/rules.d cannot change what the tests see.
ADMIN_RULE = ('polkit.addAdminRule(function(action, subject) {\n'
              '  return ["unix-group:sudo"];\n});\n')


SYSTEM_BUS = "/run/dbus/system_bus_socket"


def accepts(path):
    with socket.socket(socket.AF_UNIX) as sock:
        try:
            sock.connect(path)
            return True
        except OSError:
            return False


def polkit_owner():
    """The pid owning polkit's bus name, or None."""
    out = subprocess.run(["busctl", "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                          "org.freedesktop.PolicyKit1"], capture_output=True, text=True).stdout.split()
    return int(out[1]) if len(out) == 2 and out[0] == "u" else None


def polkit_with_rules(tmp_path, rules):
    """Yields the authority's process, whose log (debug on) tells how it decided."""
    work = "/run/polkit-test"
    for sub in ("actions", "rules.d"):
        os.makedirs(f"{work}/{sub}", mode=0o755, exist_ok=True)
    shutil.copy(POLICY, f"{work}/actions/")
    for name, text in {"50-default.rules": ADMIN_RULE, **rules}.items():
        write(f"{work}/rules.d/{name}", text)
    mounts = [(f"{work}/actions", "/usr/share/polkit-1/actions"),
              (f"{work}/rules.d", "/usr/share/polkit-1/rules.d"),
              (f"{work}/rules.d", "/etc/polkit-1/rules.d")]
    for source, target in mounts:
        subprocess.run(["mount", "--bind", source, target], check=True)
    os.makedirs("/run/dbus", exist_ok=True)
    # The previous test's bus leaves its socket behind: only a listening socket means this bus is up.
    with contextlib.suppress(FileNotFoundError):
        os.unlink(SYSTEM_BUS)
    bus = Process(["dbus-daemon", "--system", "--nofork", "--nopidfile"], str(tmp_path / "bus.log"))
    wait_for(lambda: accepts(SYSTEM_BUS), what="system bus")
    authority = Process(["/usr/lib/polkit-1/polkitd"], str(tmp_path / "polkitd.log"),
                        env={**os.environ, "G_MESSAGES_DEBUG": "all"})
    # Owned by this very process: the bus lists the name as activatable before anyone owns it.
    wait_for(lambda: authority.proc.poll() is None and polkit_owner() == authority.proc.pid,
             what="polkitd")
    yield authority
    authority.stop()
    bus.stop()
    for _, target in reversed(mounts):
        subprocess.run(["umount", target], check=False)
    shutil.rmtree(work, ignore_errors=True)


def test_uninstall_by_a_user_polkit_grants_is_still_refused(app, polkit):
    # The daemon serves only root beyond the version, whatever polkit grants the user.
    out = run("--uninstall", prefix=AS_NOBODY)
    assert out.stdout == "sec code validation failed", out.stderr
    assert os.path.exists(HELPER_FILE) and os.path.exists(PLIST)


def test_init_by_a_user_polkit_grants(bundle, polkit):
    out = run("--init", prefix=AS_NOBODY)
    assert out.stdout == "", out.stderr + bundle.output()
    assert os.path.exists(HELPER_FILE) and os.path.exists(PLIST)
    assert run("--fixDns", prefix=AS_NOBODY).stdout == "sec code validation failed"
    assert run("--fixDns").stdout == "Fix DNS success."


def test_signed_copy_in_a_users_folder_runs_nothing_as_root(app):
    root = "/run/user-folder"
    copy = root + "/Evil.app/Contents/MacOS/OZTAHelperTool"
    signed_copy(APP, copy, "com.zarn.ozta.helper-app")
    write(root + "/Evil.app/Contents/Resources/openvpn/client.down",
          "#!/bin/sh\necho \"$0\" >> /run/client-down-ran\n", 0o755)
    subprocess.run(["chown", "-R", "65534:65534", root], check=True)
    dead = subprocess.Popen(["true"])
    dead.wait()
    for prefix in (AS_NOBODY, ()):
        out = subprocess.run([*prefix, copy, "--isAlive", str(dead.pid), "8296"], capture_output=True,
                             text=True, timeout=60)
        assert "Restoring DNS" in out.stderr, out.stderr
    time.sleep(0.5)
    assert not os.path.exists("/run/client-down-ran")
    log = read(ERR_LOG)
    assert "only root may ask this" in log and "Not restoring DNS" in log


def test_refused_caller_prints_only_the_refusal(app):
    unsigned = "/run/OZTAHelperTool"
    shutil.copy(APP, unsigned)
    for args, output in ((("--start", PASS, VALIDATION), "sec code validation failed"),
                         (("--fixDns",), "sec code validation failed"),
                         (("--uninstall",), "sec code validation failed")):
        out = subprocess.run([unsigned, *args], capture_output=True, text=True, timeout=60)
        assert (out.stdout, out.returncode) == (output, 0), args
    os.remove(unsigned)


ADMIN, ADMIN_UID, ADMIN_PASSWORD = "wmadmin", 4243, "admin-Pass 7"


@pytest.fixture
def admin_account(tmp_path):
    """A test account with a password over bind-mounted copies of the account files, so that it
    exists only in this namespace; set_admin(True) puts it in the administrators' group (sudo,
    polkit's default administrators)."""
    from uninstaller_env import why_no_test_user
    reason = why_no_test_user()
    if reason:
        pytest.skip(reason)
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=ADMIN_PASSWORD, text=True,
                            capture_output=True, check=True).stdout.strip()
    group = open("/etc/group").read().splitlines()
    for name in ("passwd", "shadow", "group"):
        shutil.copy2(f"/etc/{name}", tmp_path / name)
        subprocess.run(["mount", "--bind", str(tmp_path / name), f"/etc/{name}"], check=True)
    with open("/etc/passwd", "a") as f:
        f.write(f"{ADMIN}:x:{ADMIN_UID}:{ADMIN_UID}::/run:/bin/sh\n")
    with open("/etc/shadow", "a") as f:
        f.write(f"{ADMIN}:{hashed}:19000:0:99999:7:::\n")

    def set_admin(admin):
        lines = []
        for line in group:
            fields = line.split(":")
            if fields[0] == "sudo" and admin:
                fields[3] = ",".join(filter(None, [fields[3], ADMIN]))
            lines.append(":".join(fields))
        # Written in place: the bind mount holds this very file.
        with open("/etc/group", "w") as f:
            f.write("\n".join(lines + [f"{ADMIN}:x:{ADMIN_UID}:"]) + "\n")

    yield set_admin
    for name in ("passwd", "shadow", "group"):
        subprocess.run(["umount", f"/etc/{name}"], check=False)


@pytest.mark.parametrize("admin", [True, False])
def test_init_by_an_administrator_through_a_text_agent(bundle, tmp_path, admin_account, admin):
    """The shipped policy and no rules of the test's own: an administrator who authenticates in
    the helper app is granted the supervisor's re-check of the bless too; anyone else is not."""
    admin_account(admin)
    polkit = polkit_with_rules(tmp_path, {})
    authority = next(polkit)
    try:
        # polkit's text agent for the helper app's process, on a terminal of its own; the app
        # starts once the agent has registered (it closes the pipe), however slow the machine.
        # $$ is escaped for script's own shell ($SHELL, or sh), which may fork the inner one.
        agent = (f"(pkttyagent --process \\$$ --notify-fd 3 3>&1 1>&2 &) | read ready;"
                 f" exec '{CLIENT}' --init")
        proc = subprocess.Popen(["setpriv", f"--reuid={ADMIN_UID}", f"--regid={ADMIN_UID}",
                                 "--init-groups", "script", "-qec", f"sh -c \"{agent}\"", "/dev/null"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        seen = b""
        while b"Password:" not in seen:
            ready = select.select([proc.stdout], [], [], 60)[0]
            chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
            assert chunk, seen.decode(errors="replace") + "\npolkitd:\n" + authority.output()
            seen += chunk
        # The agent flushes the terminal's input as it turns echo off after its prompt.
        time.sleep(1)
        proc.stdin.write(ADMIN_PASSWORD.encode() + b"\n")
        proc.stdin.flush()
        while select.select([proc.stdout], [], [], 60)[0]:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
        proc.stdin.close()
        proc.wait(timeout=30)
        out = seen
    finally:
        next(polkit, None)
    text = out.decode(errors="replace")
    if admin:
        assert "Helper failed to install." not in text, text + bundle.output()
        assert "blessed " + LABEL in bundle.output()
        assert os.path.exists(HELPER_FILE) and os.path.exists(PLIST)
    else:
        # Asked for an administrator's password, which it does not have.
        assert "Helper failed to install." in text, text
        assert "blessed" not in bundle.output() and not os.path.exists(HELPER_FILE)
