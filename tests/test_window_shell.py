"""The window shell's demo program as a person meets it: on a virtual display, with a private
session bus and stand-ins for the status bar's watcher and the notification server."""
import os
import re
import subprocess
import time

import dbus
import pytest

from conftest import wait_for
from desktop_env import (MOCKS, Demo, Mock, click_button, colours, fake_scheme_handler, gui_env,
                         screenshot, send_delete_window, wait_gone, x_windows, xprop_hints)

TITLE = "^Window Shell Demo$"


@pytest.fixture
def demo(tmp_path):
    started = []

    def start(*args, **env):
        d = Demo(list(args), str(tmp_path / f"demo{len(started)}.log"), gui_env(**env))
        started.append(d)
        return d

    yield start
    for d in reversed(started):
        d.stop()


def test_demo_window_page_commands_events_and_quit(demo, tmp_path):
    d = demo("--selftest", LANG="de_DE.UTF-8", LC_ALL="", LC_MESSAGES="")
    assert d.wait_report("done", "main") is True

    # The page sees its configured size below the menu; the window is fixed.
    assert d.reports("size", "main") == [{"width": 760, "height": 492}]
    window = wait_for(lambda: x_windows(TITLE, visible_only=True), what="demo window")[0]
    hints = xprop_hints(window)
    assert hints["minimum"] is not None and hints["minimum"] == hints["maximum"]
    assert hints["minimum"][0] == 760 and hints["minimum"][1] >= 492

    assert d.reports("echo", "main") == ['héllo "there"']
    assert d.reports("nope", "main") == [
        {"rejected": True, "type": "string", "reason": "command nope not found"}]
    assert d.reports("echo-missing", "main")[0]["reason"] == (
        "invalid args `text` for command `echo`: command echo missing required key text")
    assert d.reports("echo-number", "main")[0]["rejected"] is True
    assert d.reports("locale", "main") == ["de-DE"]

    assert d.reports("csp", "main") == [{"inlineRan": False, "fetchRejected": True}]
    # Foreign navigation and new windows are refused; the page stays.
    assert d.reports("window-open", "main") == [True]
    assert d.reports("open-link-javascript", "main")[0]["rejected"] is True
    assert d.has_line("LOG warn Navigation refused: http://example.com/away")
    assert d.reports("still-here", "main") == ["wm://localhost/index.html"]

    # An event waits for the page that listens later, and reaches it once.
    assert d.wait_report("early", "main") == {"n": 1}
    assert d.reports("early") == [{"n": 1}]
    # One back-end event reaches both windows, keys in order.
    for label in ("main", "second"):
        assert d.reports("ping", label) == [{"keys": ["zeta", "alpha", "mid"],
                                             "payload": {"zeta": 1, "alpha": 2, "mid": "é"}}]

    # A page listener takes over the second window's close: it stays, hidden.
    second = wait_for(lambda: x_windows("^Second$", visible_only=True), what="second window")[0]
    send_delete_window(second)
    assert d.wait_report("second-close-taken-over", "main") is True
    assert "close-requested" in d.reports("window-event", "second")
    wait_for(lambda: x_windows("^Second$", visible_only=True) == [], what="second hidden")
    assert x_windows("^Second$") == [second]

    assert colours(screenshot(tmp_path / "demo.png")) > 100

    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
    wait_for(lambda: "focused" in d.reports("window-event", "main"), what="focus event")
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True)
    assert wait_gone(d.proc) == 0
    assert d.reports("exiting") == [None]


def test_second_launch_activates_the_first(demo):
    first = demo(LANG="C", LC_ALL="", LC_MESSAGES="")
    first.wait_report("ready", "main")
    second = demo()
    assert wait_gone(second.proc) == 0
    assert second.reports("setup") == []
    assert first.proc.poll() is None
    assert first.reports("setup") == [["main"]]

    # The app menu sits in the window, over the page: its Quit ends the program.
    window = wait_for(lambda: x_windows(TITLE, visible_only=True), what="demo window")[0]
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                         capture_output=True, text=True, check=True).stdout
    g = dict(line.split("=") for line in out.split())
    x, y = int(g["X"]), int(g["Y"])
    subprocess.run(["xdotool", "mousemove", "--sync", str(x + 40), str(y + 12), "click", "1"],
                   check=True)
    time.sleep(0.5)
    subprocess.run(["xdotool", "mousemove", "--sync", str(x + 30), str(y + 37), "click", "1"],
                   check=True)
    assert wait_gone(first.proc) == 0


def test_links_go_to_the_default_handler(demo, tmp_path):
    record, handler_env = fake_scheme_handler(tmp_path)
    d = demo("--links", **handler_env)
    assert d.wait_report("open-link") == {"rejected": False}
    wait_for(record.exists, what="mail link handled")
    assert record.read_text().splitlines() == ["mailto:someone@example.com"]
    record.unlink()

    # A click on an in-scope link in the page opens it outside; the page stays.
    at = d.wait_report("link-at")
    window = wait_for(lambda: x_windows(TITLE, visible_only=True), what="demo window")[0]
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                         capture_output=True, text=True, check=True).stdout
    g = dict(line.split("=") for line in out.split())
    top = int(g["Y"]) + int(g["HEIGHT"]) - 492  # the page sits below the menu
    subprocess.run(["xdotool", "mousemove", "--sync", str(int(g["X"]) + int(at["x"])),
                    str(top + int(at["y"])), "click", "1"], check=True)
    wait_for(record.exists, what="clicked link handled")
    assert record.read_text().splitlines() == ["https://example.com/docs"]
    assert d.has_line("LOG info Opening link https://example.com/docs")


def click_dialog_button(which):
    dialog = wait_for(lambda: x_windows("^Demo question$", visible_only=True), what="dialog")[0]
    click_button(dialog, which)


def test_dialog_buttons_answer_with_their_labels(demo):
    d = demo("--dialog")
    d.wait_report("ready", "main")
    click_dialog_button("cancel")
    assert d.wait_report("dialog", count=1) == {"confirmed": False, "label": "Not now"}
    # The next question comes up once the last one is gone.
    time.sleep(0.5)
    click_dialog_button("ok")
    assert d.wait_report("dialog", count=2) == {"confirmed": True, "label": "Go ahead"}


def menu_layout(bus, name, path):
    menu = bus.get_object(name, path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                               dbus_interface="com.canonical.dbusmenu")
    items = []
    for child in layout[2]:
        item_id, props, _ = child
        items.append((int(item_id), {str(k): v for k, v in props.items()}))
    return menu, items


def item_id(items, label):
    return next(i for i, props in items if props.get("label") == label)


def test_tray_item_menu_clicks_notifications_and_close_hook(demo, tmp_path):
    watcher = Mock(os.path.join(MOCKS, "status_notifier_watcher.py"), str(tmp_path / "sni.log"),
                   name="org.kde.StatusNotifierWatcher")
    notifications = Mock("notification_daemon", str(tmp_path / "notify.log"),
                         parameters={"capabilities": "body body-markup"},
                         name="org.freedesktop.Notifications")
    try:
        d = demo("--tray")
        d.wait_report("ready", "main")
        registered = wait_for(lambda: re.search(r'RegisterStatusNotifierItem "([^"]+)"',
                                                watcher.calls()), what="item registration")
        bus = dbus.SessionBus()
        service = "com.zarn.windowshell-demo-tray"
        item_path = registered.group(1) if registered.group(1).startswith("/") else None
        assert item_path, watcher.calls()
        item = bus.get_object(service, item_path)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                             dbus_interface="org.freedesktop.DBus.Properties")
        menu, items = wait_for(lambda: (lambda m: m if len(m[1]) == 5 else None)(
            menu_layout(bus, service, menu_path)), what="tray menu")
        props = [p for _, p in items]
        assert props[0]["label"] == "Connecting" and not bool(props[0]["enabled"])
        assert props[1]["type"] == "separator"
        assert [p.get("label") for p in props[2:]] == ["Notify", "Title from a worker",
                                                      "Show window"]

        # The compiled-in icons sit in a folder only this user can change.
        props_iface = "org.freedesktop.DBus.Properties"
        icon_dir = str(item.Get("org.kde.StatusNotifierItem", "IconThemePath",
                                dbus_interface=props_iface))
        assert os.stat(icon_dir).st_mode & 0o777 == 0o700
        assert sorted(os.listdir(icon_dir)) == ["state-connected.png", "state-connecting.png"]
        assert item.Get("org.kde.StatusNotifierItem", "IconName",
                        dbus_interface=props_iface) == "state-connecting"

        # Accessory: the window starts hidden and has no task-bar entry.
        assert x_windows(TITLE, visible_only=True) == []

        def click(label):
            menu.Event(item_id(items, label), "clicked", dbus.Int32(0, variant_level=1),
                       dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")

        click("Notify")
        assert d.wait_report("tray-click") == "notify"
        assert d.wait_report("notified") == "ok"
        calls = notifications.calls()
        assert '"Demo <b>x</b>"' in calls
        assert '"Body &lt;b&gt;x&lt;/b&gt; &amp; more"' in calls

        click("Title from a worker")
        d.wait_report("title-set")
        wait_for(lambda: menu_layout(bus, service, menu_path)[1][0][1]["label"]
                 == "Connected (set by a worker)", what="new title")
        wait_for(lambda: item.Get("org.kde.StatusNotifierItem", "IconName",
                                  dbus_interface=props_iface) == "state-connected",
                 what="new icon")

        # The close hook keeps the last window: WM_DELETE_WINDOW hides it, the program lives.
        click("Show window")
        window = wait_for(lambda: x_windows(TITLE, visible_only=True), what="shown window")[0]
        out = subprocess.run(["xprop", "-id", str(window), "_NET_WM_STATE"],
                             capture_output=True, text=True).stdout
        assert "_NET_WM_STATE_SKIP_TASKBAR" in out
        send_delete_window(window)
        assert d.wait_report("close-requested", "main") is None
        wait_for(lambda: x_windows(TITLE, visible_only=True) == [], what="window hidden")
        time.sleep(0.5)
        assert d.proc.poll() is None
        click("Show window")
        wait_for(lambda: x_windows(TITLE, visible_only=True), what="shown again")
    finally:
        watcher.stop()
        notifications.stop()
