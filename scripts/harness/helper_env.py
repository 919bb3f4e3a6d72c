"""The privileged helper daemon installed the way its installer does it, inside tests/nsrun.sh's
namespaces: the daemon and its job property list in their built-in places, a signed client in an
application bundle under /Applications, and the supervisor stand-in that starts the daemon on the
first connection. Shared by the helper tests and the run command's scenario."""
import json
import os
import shutil
import subprocess

from procs import Process, binary, wait_for

LABEL = "com.halvorzarn.ozta.helper"
HELPER_FILE = "/Library/PrivilegedHelperTools/" + LABEL
PLIST = "/Library/LaunchDaemons/" + LABEL + ".plist"
LOG_DIR = "/var/log/Wendmere Client/OZTA/"
OUT_LOG, ERR_LOG = LOG_DIR + "OztaHelperOutLog.txt", LOG_DIR + "OztaHelperErrLog.txt"
OUT_OLD = LOG_DIR + "OztaHelperOutLog.old.txt"
BUNDLE = "/Applications/Zarn Client/Zarn Client.app"
CLIENT = BUNDLE + "/Contents/MacOS/OZTAHelperTool"
OPENVPN_DIR = BUNDLE + "/Contents/Resources/openvpn"
DAEMON = binary("helper", LABEL)
REQUEST = binary("tools", "helper-request", "helper-request")
CODESIGN = binary("tools", "wm-codesign", "wm-codesign")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def signed_copy(source, target, identifier):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy(source, target)
    subprocess.run([CODESIGN, "--identifier", identifier, target], check=True)


def trusted_vpn_folder(openvpn_dir=OPENVPN_DIR):
    """The VPN process's folder as a start or a DNS restore trusts it: root's alone all the way,
    with a signed program (the tests' fake) that seals the OpenSSL files."""
    resources = ["openssl.cnf", "fipsmodule.cnf", "fips.so"]
    for name in resources:
        write(openvpn_dir + "/" + name, name + "\n")
    sealed = [arg for name in resources for arg in ("--resource", name)]
    for name in ("ozta-openvpn", "openssl"):
        target = openvpn_dir + "/" + name
        shutil.copy(binary("tests", "fake_vpn_tools"), target)
        subprocess.run([CODESIGN, "--identifier", name, *sealed, target], check=True)
    # The namespace's own tmpfs folders are writable by all; a real root folder never is.
    path = openvpn_dir
    while path != "/":
        if os.stat(path).st_mode & 0o022:
            os.chmod(path, 0o755)
        path = os.path.dirname(path)
    if os.stat("/").st_mode & 0o022:
        os.chmod("/", 0o755)


def installed_plist(daemon=DAEMON):
    """The daemon's embedded job list with the program put in, as the installer writes it."""
    subprocess.run(["objcopy", "--dump-section", ".launchd_plist=/run/launchd.plist", daemon,
                    "/run/daemon.copy"], check=True)
    text = open("/run/launchd.plist").read()
    start = text.index("<array>")
    end = text.index("</array>") + len("</array>")
    return text[:start] + f"<array>\n\t\t<string>{HELPER_FILE}</string>\n\t</array>" + text[end:]


def install(log_path, daemon=DAEMON):
    """Installs the daemon (the built one unless given) and a signed client, starts the
    supervisor stand-in (output to log_path) and waits for the service socket; returns the
    supervisor's Process."""
    os.makedirs("/Library/PrivilegedHelperTools", exist_ok=True)
    shutil.copy(daemon, HELPER_FILE)
    write(PLIST, installed_plist(daemon))
    signed_copy(REQUEST, CLIENT, "com.zarn.ozta.helper-app")
    write(OPENVPN_DIR + "/fix-dns.sh", "#!/bin/sh\nexit 0\n", 0o755)
    write(OPENVPN_DIR + "/client.down", "#!/bin/sh\necho \"$0\" >> /run/client-down-ran\n", 0o755)
    # The daemon's launchctl line names this path; only inside this mount namespace.
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/usr/local/sbin"], check=True)
    shutil.copy(binary("tools", "launchd-standin", "launchctl"), "/usr/local/sbin/launchctl")
    supervisor = Process([binary("tools", "launchd-standin", "wm-launchd")], log_path)
    wait_for(lambda: os.path.exists("/run/xpc/" + LABEL), what="service socket")
    return supervisor


def remove(supervisor):
    supervisor.stop()
    subprocess.run(["umount", "/usr/local/sbin"], check=False)
    for path in ["/run/xpc", "/run/client-down-ran", "/var/log/Wendmere Client", "/Library/LaunchDaemons",
                 "/Library/PrivilegedHelperTools", "/Applications/Zarn Client"]:
        shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else (
            os.path.exists(path) and os.remove(path))


def ask(*args, client=CLIENT, prefix=(), env=None, timeout_ms=3000):
    """Runs a client with KEY=TYPE:VALUE arguments; the reply as a dict, or None for no reply."""
    out = subprocess.run([*prefix, client, "--timeout-ms", str(timeout_ms), *args], capture_output=True,
                         text=True, env=env, timeout=60)
    if out.returncode == 3:
        return None
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def request(name, *args, **kw):
    return ask("request=s:" + name, *args, **kw)


def daemon_pids():
    """The helper daemons of this test's mount namespace: another test run on the machine has
    daemons of its own at the same path."""
    out = subprocess.run(["pgrep", "-f", HELPER_FILE], capture_output=True, text=True).stdout
    ours = os.readlink("/proc/self/ns/mnt")
    pids = []
    for pid in map(int, out.split()):
        try:
            if os.readlink(f"/proc/{pid}/ns/mnt") == ours:
                pids.append(pid)
        except OSError:
            pass  # ended meanwhile
    return pids


def read(path):
    with open(path) as f:
        return f.read()
