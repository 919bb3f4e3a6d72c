"""The run command's scenario, inside the namespaces tests/nsrun.sh makes and a desktop session
(virtual display, private session bus): the plugin daemon and the stand-in shell on the built-in
sockets, driven the way the shell drives them; the main window program and the tray agent on the
shell's per-user side; the uninstaller's removal run with a fixture script; then the privileged
helper daemon, started by the supervisor stand-in and asked by a signed client, starting the VPN
process through the helper app against a peer in another network namespace, whose tunnel carries
a ping; then the keychain library."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import grpc

sys.path.insert(0, str(Path(__file__).resolve().parent / "harness"))

from procs import Process, binary, unary, wait_for  # noqa: E402
from desktop_env import (colours, gui_env, log_records, ocr_lines, screenshot, wait_gone,  # noqa: E402
                         x_windows)
import helper_env  # noqa: E402
from plugin_env import LOG_DIR, Plugin, setup_network, sh  # noqa: E402
import tessel_user_shell_pb2 as user_shell  # noqa: E402
from tray_env import EN, Desktop, Tray  # noqa: E402

USER_SOCKET_DIR = "/Library/Application Support/Wendmere Client/User/"


def show_table(title):
    print(f"\n--- route table {title} ---")
    print(sh("ip", "route", "show", "table", "main").rstrip())
    print(sh("ip", "-6", "route", "show", "table", "main").rstrip())


def step(text):
    print(f"\n>>> {text}")


def desktop_side(plugin, spawn):
    step("Per-user side: a desktop client gets a plugin token and opens the UI stream")
    with grpc.insecure_channel("unix:" + USER_SOCKET_DIR + "user-wendmereclient-shell.sock") as ch:
        response, _ = unary(ch, "/tessel.user.shell.AuthService/GetPluginToken",
                            user_shell.PluginTokenRequest(plugin_id="com.zarn.tessel-app",
                                                          plugin_name="Wendmere Client"),
                            user_shell.PluginTokenResponse)
    issued = [json.loads(line) for line in plugin.calls.read_text().splitlines()]
    print("GetPluginToken answered; the shell issued", issued[-1].get("issued"))
    plugin.ui_script.write_text(
        '{"send":{"connectionStatusResponse":{"oztaPluginStatus":'
        '{"overallConnectionStatus":"Connected"}}}}\n{"end":true}\n')
    probe = spawn([binary("desktop", "stream_probe"), USER_SOCKET_DIR,
                   "user-wendmereclient-shell.sock", response.plugin_auth_token, "1"],
                  name="stream_probe")
    probe.proc.wait(timeout=30)
    for line in probe.output().splitlines():
        message = json.loads(line)["message"] if line.startswith("{") else line
        if message.startswith(("Received shell message", "Server closed", "Shell stream opened")):
            print("desktop client:", message)
    for record in plugin.ui_record.read_text().splitlines():
        print("shell saw:", record)


CONNECTED_WITH_REGIONS = {"connectionStatusResponse": {"oztaPluginStatus": {
    "overallConnectionStatus": "Connected", "qevoConnections": [
        {"qevoId": "q-1", "region": "eu-west", "qevoConnectionStatus": "QevoConnected"},
        {"qevoId": "q-2", "region": "us-east", "qevoConnectionStatus": "QevoConnected"}]}}}


def main_window(plugin, spawn, work):
    """Starts the main window program; returns it and a reader of its page's log lines once the
    page has asked the shell for the status."""
    home = work / "home"
    home.mkdir()
    env = gui_env(HOME=str(home))
    log = (home / "Library/Logs/Wendmere Client/com.zarn.wendmereclient-ui" /
           "wendmere-client-ui_rCURRENT.json")

    def page_lines():
        return [r["message"] for r in log_records(log) if r["message"].startswith("[JS] ")]

    def requests():
        return [line for line in plugin.ui_record.read_text().splitlines() if '"request"' in line]

    app = spawn([binary("main-window", "wendmere-client-ui")], name="main-window", env=env)
    # The page asks for the status once its listeners are registered (the client before it
    # asked too, under another plugin id, and so does the tray, under its own).
    wait_for(lambda: any("connection_status_request" in r and '"com.zarn.tessel-app"' in r
                         for r in requests()), timeout=90,
             what="the page's status request")
    return app, page_lines


def drawn(window, path):
    """The window's screenshot once it holds more than one colour."""
    return path if colours(screenshot(path, window)) > 1 else None


def tray(spawn, work, desktop):
    """Starts the tray agent; returns it once its stream to the shell is open."""
    home = work / "home-tray"
    home.mkdir()
    agent = Tray(spawn, home, desktop)
    agent.wait_open()
    return agent


def shell_says(plugin, *responses):
    """The shell reports to every user interface open: each response to every UI stream."""
    with open(plugin.ui_script, "a") as f:
        for response in responses:
            f.write(json.dumps({"send_all": response}) + "\n")


def broker_notification(plugin, agent, desktop):
    step("Per-user broker: the shell sends a notification message; the tray shows it on the "
         "desktop and answers on the same stream")
    agent.wait_line("TMB stream opened successfully!", timeout=60)
    title, body = "Wendmere Client", "A message from your administrator."
    message = {"send": {"synchronousMessage": {
        "tmbMetadata": {"messageId": "demo-1", "originId": "shell"},
        "messagePayload": {"version": "1.0", "type": "NOTIFICATION",
                           "payload": json.dumps({"title": title, "body": body})}}}}
    with open(plugin.user_broker_script, "a") as f:
        f.write(json.dumps(message) + "\n")
    shown = wait_for(lambda: [line for line in desktop.notifies()
                              if f'"{title}" "{body}"' in line], what="the broker's Notify")
    print("notification server:", shown[0].split(" Notify ", 1)[1][:160])

    def reply():
        for line in plugin.user_broker_record.read_text().splitlines():
            record = json.loads(line)
            if "request" in record:
                return record["request"]
        return None
    print("the tray's reply to the broker:", json.dumps(wait_for(reply, what="the tray's reply")))


def main_window_and_tray(plugin, spawn, work):
    step("Main window program and tray agent at once on one virtual display, each on its own "
         "stream to the shell: the shell reports the sign-in complete and Connected with two "
         "regions to both")
    def streams():
        return [dict(json.loads(line)["metadata"]).get("plugin-id")
                for line in plugin.ui_record.read_text().splitlines() if '"stream":"open"' in line]

    desktop = Desktop(work)
    try:
        before = len(streams())
        app, page_lines = main_window(plugin, spawn, work)
        agent = tray(spawn, work, desktop)
        print("UI streams opened by the two programs, by plugin id:", streams()[before:])
        print("tray menu at start:", agent.labels())
        shell_says(plugin, {"authStatusResponse": {"status": "AuthComplete"}},
                   CONNECTED_WITH_REGIONS)
        wait_for(lambda: "[JS] Location changed to: /connection_status" in page_lines() and any(
            "Setting OZTA connection status to" in line and "us-east" in line
            for line in page_lines()), what="the page's connection status")
        agent.wait_status_line("CONNECTED_STATUS")
        window = wait_for(lambda: x_windows("^Wendmere Client$", visible_only=True),
                          what="the main window")[0]
        shot = work / "main-window.png"

        # The screen draws the new status a moment after the page logs it; it is read back.
        def page_says():
            screenshot(shot, window)
            return [text for text, _ in ocr_lines(shot) if text.startswith("Status:")]
        wait_for(lambda: page_says() == ["Status: Connected"], timeout=30, interval=0.5,
                 what='"Status: Connected" on the page')
        menu = agent.labels()
        for line in page_lines():
            print("page:", line)
        print("at the same time, the main window reads: Status: Connected")
        print("at the same time, the tray's menu line:", menu[0])
        print("screenshot of the main window:", shot)
        print("menu once the shell says Connected:", menu)
        print("status picture:", agent.icon())
        for line in desktop.notifies():
            print("notification server:", line.split(" Notify ", 1)[1][:160])

        broker_notification(plugin, agent, desktop)

        step("Tray agent: its about window, from the menu")
        agent.click(agent.labels().index(EN["SHOW_ABOUT_WINDOW"]))
        window = wait_for(lambda: x_windows("^" + EN["SHOW_ABOUT_WINDOW"] + "$",
                                            visible_only=True), timeout=60,
                          what="the about window")[0]
        # The page draws a moment after the window shows.
        shot = wait_for(lambda: drawn(window, work / "about-window.png"), timeout=60,
                        what="the about page drawn")
        print("screenshot of the about window:", shot)
        agent.proc.stop()
        app.stop()
    finally:
        desktop.stop()


def uninstaller(spawn, work):
    import uninstaller_env as un

    step("Uninstaller, run by a user with the administrator's password: its confirmation in the "
         "system's language, accepted; the password typed into its dialog; sudo runs the removal "
         "script as root")
    why = un.why_no_test_user()
    if why:
        raise RuntimeError(f"the uninstaller's test user: {why}")
    accounts = work / "accounts"
    accounts.mkdir()
    home = un.add_test_user(accounts)
    print(f"user {un.USER} (uid {un.UID}) added in this namespace, with a password and the sudoers "
          "line:", open("/etc/sudoers.d/" + un.USER).read().strip())
    # The product the fixture removal script removes, and the marker it leaves.
    product = Path(un.APPS) / "Wendmere Client.app"
    (product / "Contents").mkdir(parents=True)
    (product / "Contents" / "Info.plist").write_text("<plist version=\"1.0\"><dict/></plist>\n")
    marker = Path(un.APPS) / "uninstalled-by"
    program = un.make_app(
        Path(un.APPS) / "Wendmere Client Uninstaller.app",
        "#!/bin/sh\n"
        "# Fixture removal script: says who ran it, then removes the product.\n"
        "set -e\n"
        f"echo \"removal script run as uid $(id -u)\" > '{marker}'\n"
        f"rm -rf '{product}'\n"
        f"echo 'removed {product}'\n")
    print("removal script:", Path(program).parent / "resources" / "uninstall-script.sh")
    print("product folder before:", sorted(str(p) for p in product.rglob("*")))
    texts = json.load(open(Path(__file__).resolve().parent.parent / "web" /
                           "localization" / "dist" / "locales" / "en.json"))["Uninstaller"]
    app = un.Uninstaller(program, home, str(work / "uninstaller.log"), LANG="en_US.UTF-8")
    try:
        window = un.dialog(texts["TITLE"])
        time.sleep(1)
        shot = screenshot(work / "uninstaller.png", window)
        print("screenshot of the confirmation:", shot)
        # Its bottom line of text: the two buttons, OK labelled with the locale's confirm text.
        print("the confirmation's buttons, read from its screenshot:", ocr_lines(shot)[-1][0])
        un.one_click(window, "ok")
        print(f"clicked {texts['CONFIRM_UNINSTALL']}")
        ask = un.askpass_window()
        un.type_password(ask, submit=False)
        time.sleep(0.5)
        print("screenshot of the password dialog:", screenshot(work / "askpass.png", ask))
        subprocess.run(["xdotool", "key", "Return"], check=True)
        done = un.dialog(texts["SUCCESS_TITLE"], timeout=60)
        time.sleep(0.5)
        print("screenshot of the success message:", screenshot(work / "uninstalled.png", done))
        print("marker:", marker.read_text().strip())
        print("product folder after:", "still there" if product.exists() else "gone")
        un.one_click(done, "ok")
        print("uninstaller exit status:", wait_gone(app.proc, timeout=30))
        print("password helper folders left in its runtime folder:",
              [n for n in os.listdir(app.runtime) if n.startswith("wm-uninstall-")])
        print("sudo -n true as the user afterwards:",
              un.as_user("/usr/bin/sudo", "-n", "true").stderr.strip())
        for line in app.text_log().splitlines():
            print("uninstaller log:", line)
    finally:
        app.stop()


def helper_side(work):
    step(f"Helper daemon: the supervisor stand-in holds {helper_env.LABEL}'s socket from its property list")
    supervisor = helper_env.install(str(work / "launchd.log"))
    try:
        print("daemon processes before the first request:", helper_env.daemon_pids())
        print("version, asked by the signed client:", helper_env.request("version"))
        print("daemon processes after it (started on the first connection):", helper_env.daemon_pids())
        unsigned = str(work / "helper-request")
        shutil.copy(helper_env.REQUEST, unsigned)
        print("version, asked by an unsigned copy of the client:",
              helper_env.request("version", client=unsigned))
        for line in helper_env.read(helper_env.ERR_LOG).splitlines():
            if any(t in line for t in ("SecCode meets", "validation failed", "Failing XPC")):
                print("helper log:", line)
        # Its log folder goes with the uninstall below; keep it for reading.
        shutil.copytree(helper_env.LOG_DIR, work / "logs" / "helper")
    finally:
        helper_env.remove(supervisor)


def vpn_start(work):
    import vpn_env

    step("VPN process: the helper app asks the helper daemon to start ozta-openvpn from the "
         "signed bundle with a vetted copy of the shell's configuration; it connects to a peer "
         "in another network namespace and the tunnel carries a ping")
    print(sh(vpn_env.OZTA, "--version").splitlines()[0])
    vpn_env.reset_workdir()
    vpn_env.make_pki(vpn_env.WORK)
    # The plugin's part above holds 10.0.0.0/24 on veth0.
    vpn_env.setup_network("10.77.0.1", "10.77.0.2")
    for path in ("/", "/Applications"):
        vpn_env.root_only(path)
    supervisor = helper_env.install(str(work / "launchd-vpn.log"))
    peer = mgmt = pid = watch = None
    try:
        peer = vpn_env.Server("peer", 1194, "10.8.0.0", vpn_env.PATH_ONLY,
                              program=vpn_env.DEBIAN_OPENVPN, local="10.77.0.2")
        print(f"VPN peer: {sh(vpn_env.DEBIAN_OPENVPN, '--version').split(' [', 1)[0]} in "
              f"namespace {vpn_env.NS}, udp {peer.local}:{peer.port}, tunnel address "
              f"{peer.tunnel_addr}")
        password = "demo-password"
        peer.expect(password)
        vpn_env.real_bundle()
        helper_env.signed_copy(binary("helper", "OZTAHelperTool"), helper_env.CLIENT,
                               "com.zarn.ozta.helper-app")
        vpn_env.shell_files(vpn_env.client_config(peer, inline_pki=True))
        reply = json.loads(sh(helper_env.CLIENT, "--start", vpn_env.PASS, vpn_env.VALIDATION))
        print("OZTAHelperTool --start:", reply)
        port, pid = reply["OvpnMgmtPort"], reply["OvpnPid"]
        print("listening on its management port:",
              sh("ss", "-ltnpH", f"sport = :{port}").strip())
        print("net.ipv4.ip_forward:", open("/proc/sys/net/ipv4/ip_forward").read().strip())
        # The shell watches the process with the helper app until it ends.
        watch_log = work / "helper-app-isalive.log"
        with open(watch_log, "w") as log:
            watch = subprocess.Popen([helper_env.CLIENT, "--isAlive", str(pid), str(port)],
                                     stdout=log, stderr=subprocess.STDOUT)
        vetted = open(vpn_env.VETTED).read()
        print("vetted copy:", len(vetted.splitlines()), "lines,",
              ", ".join(line for line in vetted.splitlines()
                        if line.startswith(("dev ", "remote ", "<", "auth-user-pass",
                                            "script-security"))))

        # As the shell drives it: the management password, a hold release (the start asks for no
        # hold, so it is only answered), the credentials.
        mgmt = vpn_env.Management(port, open(vpn_env.PASS).read().strip())
        mgmt.send("hold release")
        print("credentials:", vpn_env.answer_credentials(mgmt, password))
        print("state:", vpn_env.wait_state(mgmt, timeout=60))
        print("the peer's verify script saw the password:",
              peer.seen_hashes() == [vpn_env.sha256(password)])
        print("tun device:", sh("ip", "-4", "-br", "addr", "show", "type", "tun").strip())
        print("route to the peer's tunnel address:",
              sh("ip", "route", "get", peer.tunnel_addr).splitlines()[0].strip())
        ping = sh("ping", "-c", "3", "-W", "5", peer.tunnel_addr)
        print("ping through the tunnel:",
              next(line for line in ping.splitlines() if "packets transmitted" in line))
        mgmt.send("state")
        print("management state:",
              mgmt.expect(r"\d+,[A-Z_]+,[^\r\n]*\r\nEND\r\n").group(0).split("\r\n")[0])

        print("OZTAHelperTool --kill:", sh(helper_env.CLIENT, "--kill", str(pid)).strip())
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") and
                 not sh("ip", "-br", "link", "show", "type", "tun").strip(),
                 timeout=20, what="the VPN process and its tun device gone")
        print("after the kill: process", pid, "gone; tun devices:",
              sh("ip", "-br", "link", "show", "type", "tun").strip() or "none")
        pid = None
        watch.wait(timeout=30)
        print("OZTAHelperTool --isAlive, the shell's watch, ended with status", watch.returncode,
              "and had the bundle's client.down run:",
              "Restoring DNS, executing client.down script" in watch_log.read_text() and
              wait_for(lambda: os.path.exists("/run/client-down-ran"), what="client.down"))
    finally:
        if mgmt:
            mgmt.close()
        if pid:
            subprocess.run(["kill", "-KILL", str(pid)], check=False)
        if watch and watch.poll() is None:
            watch.kill()
            watch.wait()
        if peer:
            peer.stop()
            # The namespace's /run goes away with it; keep the peer's log for reading.
            shutil.copytree(peer.dir, work / "logs" / "vpn-peer")
        vpn_env.teardown_network()
        # The helper's log holds the VPN process's output too.
        if os.path.isdir(helper_env.LOG_DIR):
            shutil.copytree(helper_env.LOG_DIR, work / "logs" / "helper-vpn")
        helper_env.remove(supervisor)


def keychain():
    step("Keychain library: a key pair in /Library/Keychains/System.keychain, used by a C caller")
    caller = binary("keychain/key_coffer_c_caller")
    trusted = Path("/Library/Application Support/Wendmere Client/Staging/WendmereClientShell/"
                   "wendmereclient-shelld.app/Contents/MacOS/wendmereclient-shelld")
    trusted.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(caller, trusted)
    print("at the trusted path:", sh(str(trusted), "demo-key").strip().splitlines()[-1])
    print("the same program elsewhere:", sh(caller, "demo-key-2").strip().splitlines()[-1])


def main():
    work = Path(tempfile.mkdtemp(prefix="wendmere-demo-"))
    started = []

    def spawn(args, name="proc", env=None, preexec_fn=None):
        p = Process(args, str(work / f"{name}.log"), env=env, preexec_fn=preexec_fn)
        started.append(p)
        return p

    setup_network()
    show_table("before (a veth pair and a default route, in a private namespace)")
    plugin = Plugin(spawn, work, user_broker=True)
    try:
        step("Initialize and Activate over the lifecycle socket")
        plugin.life("Initialize")
        plugin.life("Activate")
        print("heartbeat (plugin_state, status):", plugin.heartbeat())
        print("the table stored in the shell's storage under NM-route-table:",
              len(plugin.storage().get("NM-route-table", "[]")), "bytes of JSON")

        step("broker ADD_ROUTE_REQUEST from app-1: 10.20.0.0/16 via 10.0.0.2")
        reply = plugin.broker_send("app-1", "ADD_ROUTE_REQUEST", {
            "destination_cidr": "10.20.0.0/16", "interface_name": "veth0",
            "gateway": "10.0.0.2"})
        print("reply:", reply["payload"] or reply["error_info"])

        step("broker ADD_ROUTE_REQUEST from app-2: 10.30.0.0/16 on veth0")
        reply = plugin.broker_send("app-2", "ADD_ROUTE_REQUEST", {
            "destination_cidr": "10.30.0.0/16", "interface_name": "veth0", "gateway": ""})
        print("reply:", reply["payload"] or reply["error_info"])
        show_table("during (the two routes, and the resolver host routes of the IPv6 fix)")

        step("broker RESTORE_ROUTE_REQUEST from app-2: removes every route app-2 owns")
        reply = plugin.broker_send("app-2", "RESTORE_ROUTE_REQUEST", "")
        print("reply:", reply["payload"] or reply["error_info"])

        step("Deactivate: the kernel table goes back to the stored one")
        plugin.life("Deactivate")
        show_table("after")

        desktop_side(plugin, spawn)
        main_window_and_tray(plugin, spawn, work)
        uninstaller(spawn, work)

        step("Shutdown: the daemon ends 10 to 20 s later")
        plugin.life("Shutdown")
        print("daemon exit status:", plugin.daemon.proc.wait(timeout=30))
        # The namespace's /var/log goes away with it; keep the daemon's logs for reading.
        shutil.copytree(LOG_DIR, work / "logs")

        helper_side(work)
        vpn_start(work)
        keychain()
        print(f"\nthe daemons' log files and the processes' output are in {work}")
    finally:
        plugin.close()
        for p in reversed(started):
            p.stop()


if __name__ == "__main__":
    main()
