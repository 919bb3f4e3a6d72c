"""The README's run command's scenario as a newcomer meets it: every program on one virtual
display against the stand-in shell, each showing what the README promises. Runs in
tests/nsrun.sh's namespaces, as scripts/run.sh runs it."""
import os
import re
import subprocess

from conftest import BUILD_DIR
from desktop_env import colours

SCENARIO = os.path.join(os.path.dirname(__file__), "..", "scripts", "demo.sh")


def test_scenario_shows_every_program():
    run = subprocess.run(["bash", SCENARIO, BUILD_DIR], capture_output=True, text=True,
                         timeout=600)
    out = run.stdout
    assert run.returncode == 0, out[-6000:] + run.stderr[-4000:]
    during = out.split("--- route table during", 1)[1].split(">>>", 1)[0]
    assert "10.20.0.0/16 via 10.0.0.2 dev veth0" in during
    assert "10.30.0.0/16 dev veth0" in during
    for line in [
        "daemon exit status: 0",
        "page: [JS] Location changed to: /connection_status",
        "menu once the shell says Connected: ['Status: Connected'",
        "status picture: state-connected",
        '"Status: Connected" "You can now access your corporate applications securely."',
        "UI streams opened by the two programs, by plugin id: ['com.zarn.tessel-app', "
        "'com.zarn.tessel-tray']",
        'page: [JS] Setting OZTA connection status to {"overallConnectionStatus":1,'
        '"qevoConnections":[{"qevoId":"q-1","region":"eu-west","qevoConnectionStatus":1},'
        '{"qevoId":"q-2","region":"us-east","qevoConnectionStatus":1}]}',
        "at the same time, the main window reads: Status: Connected",
        "at the same time, the tray's menu line: Status: Connected",
        '"Wendmere Client" "A message from your administrator."',
        "the tray's reply to the broker: "
        '{"synchronous_message_response": {"message_id": "demo-1", "message_response_payload": '
        '{"version": "1.0", "type": "NOTIFICATION"}}}',
        "the confirmation's buttons, read from its screenshot: Cancel Uninstall\n",
        "marker: removal script run as uid 0",
        "product folder after: gone",
        "uninstaller exit status: 0",
        "password helper folders left in its runtime folder: []",
        "sudo -n true as the user afterwards: sudo: a password is required",
        "[INFO][app] Uninstallation completed successfully.",
        "version, asked by an unsigned copy of the client: {'exitCode': -1}",
        "'StartStatus': 0",
        "net.ipv4.ip_forward: 0",
        "credentials: SUCCESS: 'Auth' password entered",
        "the peer's verify script saw the password: True",
        "route to the peer's tunnel address: 10.8.0.1 dev tun0 src 10.8.0.2",
        "ping through the tunnel: 3 packets transmitted, 3 received, 0% packet loss",
        "OZTAHelperTool --kill: Kill success.",
        "OZTAHelperTool --isAlive, the shell's watch, ended with status 0 and had the bundle's "
        "client.down run: True",
        "at the trusted path: decrypted: from C",
        "the same program elsewhere: refused",
    ]:
        assert line in out, line
    assert '"ozta-openvpn"' in re.search(r"listening on its management port: (.*)", out).group(1)
    assert re.search(r"vetted copy: .*dev tun, remote 10\.77\.0\.2 1194, <ca>, </ca>", out)
    assert re.search(r"tun device: tun0\s+\S+\s+10\.8\.0\.2/24", out)
    assert re.search(r"management state: \d+,CONNECTED,SUCCESS,10\.8\.0\.2,10\.77\.0\.2,1194,",
                     out)
    assert re.search(r"after the kill: process \d+ gone; tun devices: none", out)
    shots = dict(re.findall(r"screenshot of (the [a-z ]+): (\S+\.png)", out))
    assert set(shots) == {"the main window", "the about window", "the confirmation",
                          "the password dialog", "the success message"}
    for name, path in shots.items():
        assert colours(path) > 1, name
