"""VPN start benchmark: from the helper app's start request (`OZTAHelperTool --start`, which asks
the installed helper daemon to vet the configuration and start ozta-openvpn from the signed
bundle) until the management interface reports CONNECTED, against starting the same installed
ozta-openvpn by hand with the daemon's vetted configuration, arguments and environment until
CONNECTED. The peer is the same build as server in a network namespace of its own; the
credentials are answered on the management interface in both. Medians of several rounds,
alternating.
  vpn_start.py <build dir> <VPN bundle> [rounds]     (under tests/nsrun.sh)"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
os.environ["WM_BUILD_DIR"] = build
os.environ["WM_VPN_BUNDLE"] = os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                "harness"))

import helper_env  # noqa: E402
import vpn_env  # noqa: E402
from procs import binary, wait_for  # noqa: E402

PASSWORD = "bench-password"
INSTALLED_OZTA = os.path.join(helper_env.OPENVPN_DIR, "ozta-openvpn")


def connected(port, began):
    """Logs in to the management interface, answers the credential query and waits for
    CONNECTED; milliseconds from began until the login and until CONNECTED."""
    mgmt = vpn_env.Management(port, open(vpn_env.PASS).read().strip())
    login = (time.monotonic() - began) * 1000
    try:
        reply = vpn_env.answer_credentials(mgmt, PASSWORD)
        if not reply.startswith("SUCCESS"):
            raise RuntimeError(f"credentials refused: {reply}")
        state = vpn_env.wait_state(mgmt)
        if ",CONNECTED,SUCCESS," not in state:
            raise RuntimeError(f"not connected: {state}")
        return login, (time.monotonic() - began) * 1000
    finally:
        mgmt.close()


def gone(pid):
    try:
        os.kill(pid, 0)
        return False
    except ProcessLookupError:
        return True


def through_helper():
    """Milliseconds until the start's reply and until CONNECTED, and the process's arguments and
    environment."""
    began = time.monotonic()
    out = subprocess.run([helper_env.CLIENT, "--start", vpn_env.PASS, vpn_env.VALIDATION],
                         capture_output=True, text=True, timeout=60)
    replied = (time.monotonic() - began) * 1000
    try:
        reply = json.loads(out.stdout)
    except ValueError:
        reply = {"output": out.stdout}
    if reply.get("StartStatus") != 0:
        raise RuntimeError(f"start failed: {reply}\n{helper_env.read(helper_env.ERR_LOG)[-3000:]}")
    pid, port = reply["OvpnPid"], reply["OvpnMgmtPort"]
    try:
        _, took = connected(port, began)
        with open(f"/proc/{pid}/cmdline") as f:
            argv = f.read().split("\0")[:-1]
        with open(f"/proc/{pid}/environ") as f:
            env = dict(v.split("=", 1) for v in f.read().split("\0")[:-1])
    finally:
        subprocess.run([helper_env.CLIENT, "--kill", str(pid)], capture_output=True, timeout=60)
        wait_for(lambda: gone(pid), what="helper-started process gone")
    return replied, took, argv, env


def by_hand(argv, env, config):
    """The same program, arguments and environment, its configuration a copy of the vetted one;
    milliseconds until the management login and until CONNECTED."""
    argv = list(argv)
    argv[argv.index("--config") + 1] = config
    began = time.monotonic()
    with tempfile.TemporaryFile() as log:
        proc = subprocess.Popen([INSTALLED_OZTA, *argv[1:]], stdout=log, stderr=subprocess.STDOUT,
                                env=env)
        try:
            return connected(int(argv[argv.index("--management") + 2]), began)
        except (OSError, AssertionError, RuntimeError) as e:
            log.seek(0)
            raise RuntimeError(f"{e}\n{log.read()[-3000:].decode(errors='replace')}") from e
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)


def main():
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    vpn_env.reset_workdir()
    vpn_env.make_pki(vpn_env.WORK)
    vpn_env.setup_network()
    work = tempfile.mkdtemp()
    server = supervisor = None
    try:
        server = vpn_env.Server("server", 1194, "10.8.0.0", vpn_env.PATH_ONLY)
        server.expect(PASSWORD)
        for path in ("/", "/Applications"):
            vpn_env.root_only(path)
        supervisor = helper_env.install(os.path.join(work, "launchd.log"))
        vpn_env.real_bundle()
        helper_env.signed_copy(binary("helper", "OZTAHelperTool"), helper_env.CLIENT,
                               "com.zarn.ozta.helper-app")
        vpn_env.shell_files(vpn_env.client_config(server, inline_pki=True))
        helper, replies, hand, logins = [], [], [], []
        config = os.path.join(work, "vetted.conf")
        for _ in range(rounds):
            replied, took, argv, env = through_helper()
            replies.append(replied)
            helper.append(took)
            # The daemon's vetted copy, as it ran.
            shutil.copy(vpn_env.VETTED, config)
            login, took = by_hand(argv, env, config)
            logins.append(login)
            hand.append(took)
        first = helper[0]
        h, b = statistics.median(helper), statistics.median(hand)
        print(f"start to CONNECTED: through the helper {h:.0f} ms, by hand {b:.0f} ms, ratio "
              f"{h / b:.2f}x (median of {rounds}; the first helper start, which also starts the "
              f"daemon on demand, {first:.0f} ms)")
        print(f"  of which the start request until its reply (the process started and holding "
              f"its management port): through the helper {statistics.median(replies):.0f} ms, "
              f"by hand until the management login {statistics.median(logins):.0f} ms")
    finally:
        if supervisor:
            helper_env.remove(supervisor)
        if server:
            server.stop()
        vpn_env.teardown_network()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
