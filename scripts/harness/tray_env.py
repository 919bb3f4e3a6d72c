"""The tray agent on a virtual display with a private session bus: the D-Bus stand-ins of a
desktop session, and the agent with its status item and menu read over D-Bus."""
import datetime
import json
import os
import re

import dbus

from desktop_env import MOCKS, Mock, UserShell, gui_env, log_records
from procs import binary, wait_for

PROGRAM = binary("tray", "wendmere-client-tray")
SERVICE = "com.zarn.wendmereclient-tray"
SNI = "org.kde.StatusNotifierItem"
PROPS = "org.freedesktop.DBus.Properties"
MENU = "com.canonical.dbusmenu"
EN = json.load(open(os.path.join(os.path.dirname(__file__), "..", "..", "web",
                                 "localization", "dist", "locales", "en.json")))["Tray"]
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class Desktop:
    """The three D-Bus stand-ins a desktop session offers the tray."""

    def __init__(self, tmp_path):
        self.watcher = Mock(os.path.join(MOCKS, "status_notifier_watcher.py"),
                            str(tmp_path / "sni.log"), name="org.kde.StatusNotifierWatcher")
        self.notifications = Mock("notification_daemon", str(tmp_path / "notify.log"),
                                  parameters={"capabilities": "body"},
                                  name="org.freedesktop.Notifications")
        self.files = Mock(os.path.join(MOCKS, "file_manager.py"), str(tmp_path / "fm.log"),
                          name="org.freedesktop.FileManager1")

    def notifies(self):
        return [line for line in self.notifications.calls().splitlines() if " Notify " in line]

    def stop(self):
        for mock in (self.watcher, self.notifications, self.files):
            mock.stop()


class Tray:
    def __init__(self, spawn, home, desktop, program=PROGRAM, **extra_env):
        env = gui_env(HOME=str(home), LANG="en_US.UTF-8", LC_ALL="", LC_MESSAGES="")
        env.update(extra_env)
        self.desktop = desktop
        # A tray still holding the application id would take this start over.
        bus = dbus.SessionBus()
        wait_for(lambda: not bus.name_has_owner(SERVICE), what="previous tray gone")
        self.proc = spawn([program], name="tray", env=env)
        self.log_path = (home / "Library" / "Logs" / "Wendmere Client" / SERVICE /
                         "wendmere-client-tray_rCURRENT.json")

    def records(self):
        return log_records(self.log_path)

    def messages(self):
        return [r["message"] for r in self.records()]

    def wait_line(self, line, count=1, timeout=30.0):
        wait_for(lambda: self.messages().count(line) >= count, timeout=timeout,
                 what=f"{count} x {line!r} (tray exit status {self.proc.proc.poll()})")

    def wait_open(self):
        # Wide: on a loaded machine the first start of GTK and WebKit has taken over 30 s.
        self.wait_line("Shell stream opened successfully with an initial message!", timeout=90)

    def item(self):
        registered = wait_for(lambda: re.search(r'RegisterStatusNotifierItem "([^"]+)"',
                                                self.desktop.watcher.calls()),
                              what="item registration")
        return dbus.SessionBus().get_object(SERVICE, registered.group(1))

    def icon(self):
        return str(self.item().Get(SNI, "IconName", dbus_interface=PROPS))

    def menu(self):
        """The menu object and its entries: (id, properties) each."""
        bus = dbus.SessionBus()
        path = self.item().Get(SNI, "Menu", dbus_interface=PROPS)
        menu = bus.get_object(SERVICE, path)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        return menu, [(int(i), {str(k): v for k, v in props.items()}) for i, props, _ in layout[2]]

    def labels(self):
        return [str(props.get("label", "")) for _, props in self.menu()[1]]

    def wait_status_line(self, key):
        wait_for(lambda: self.labels()[:1] == [EN[key]], what=f"menu line {key}")

    def click(self, position):
        menu, items = self.menu()
        menu.Event(items[position][0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU)


def start_tray(spawn, home, desktop):
    tray = Tray(spawn, home, desktop)
    # The virtual display has kept a new client waiting for its connection for 20 s while the
    # last test's windows went away.
    tray.wait_line("perform_setup function called.", timeout=90)
    return tray


def jsonl_lines(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


class BrokerShell(UserShell):
    """The stand-in shell with its per-user broker scripted and recorded."""

    def __init__(self, spawn, tmp_path, *args):
        self.broker_script = tmp_path / "broker-script.jsonl"
        self.broker_record = tmp_path / "broker-record.jsonl"
        self.broker_script.write_text("")
        super().__init__(spawn, tmp_path, "--user-broker-script", str(self.broker_script),
                         "--user-broker-record", str(self.broker_record), *args)

    def broker(self, *actions):
        with open(self.broker_script, "a") as f:
            for action in actions:
                f.write(json.dumps(action) + "\n")

    def broker_streams(self):
        return [r for r in jsonl_lines(self.broker_record) if r.get("stream") == "open"]

    def replies(self):
        return [r["request"]["synchronous_message_response"] for r in jsonl_lines(self.broker_record)
                if "request" in r]


def sync(message_id, kind, payload):
    return {"send": {"synchronousMessage": {
        "tmbMetadata": {"messageId": message_id, "originId": "test"},
        "messagePayload": {"version": "1.0", "type": kind, "payload": payload}}}}


def when(record):
    return datetime.datetime.fromisoformat(record["timestamp"]).timestamp()
