"""Helpers of the desktop tests: the demo program with its REPORT lines, D-Bus mocks from
python3-dbusmock, and X11 look-ups. The tests run under desktop_session.sh (a virtual display
and a private session bus)."""
import json
import os
import re
import stat
import subprocess
import sys
import time

import dbus

from procs import Process, binary, wait_for

MOCKS = os.path.join(os.path.dirname(__file__), "dbus_mocks")
SHELL_DIR = ("window-shell",)


def shell_binary(*parts):
    return binary(*SHELL_DIR, *parts)


def gui_env(**extra):
    env = os.environ.copy()
    # The virtual display has no GPU: WebKit draws without compositing there.
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    env.update(extra)
    return env


class Demo(Process):
    """The demo program; its REPORT and LOG lines are read from its output as they come."""

    def __init__(self, args, log_path, env):
        super().__init__([shell_binary("demo", "window_shell_demo"), *args], log_path, env)

    def reports(self, name, window=None):
        found = []
        for line in self.output().splitlines():
            if line.startswith("REPORT "):
                r = json.loads(line[7:])
                if r["name"] == name and (window is None or r["window"] == window):
                    found.append(r["value"])
        return found

    # Wide: a page's first report waits for WebKit's processes to start, which on a machine
    # running the whole suite at once has taken over 30 s.
    def wait_report(self, name, window=None, timeout=90.0, count=1):
        return wait_for(lambda: (self.reports(name, window) if len(self.reports(name, window)) >= count
                                 else None), timeout=timeout, what=f"report {name}")[count - 1]

    def has_line(self, text):
        return any(text in line for line in self.output().splitlines())


class Mock:
    """A python3-dbusmock server on the session bus, its calls logged to a file."""

    def __init__(self, template, log_path, parameters=None, name=None):
        self.log_path = log_path
        args = [sys.executable, "-m", "dbusmock", "--session", "--template", template,
                "-l", log_path]
        if parameters is not None:
            args += ["-p", json.dumps(parameters)]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bus = dbus.SessionBus()
        wait_for(lambda: bus.name_has_owner(name), what=f"mock {name}")

    def calls(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def log_records(path):
    """The records of a program's JSON log; none before the file exists. A last line without its
    line end is still being written and is left for the next read."""
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().split("\n")[:-1]]


def x_windows(name, visible_only=False):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", name]
    # A search has hung on windows that went away while it ran: such a search finds nothing.
    try:
        out = subprocess.run(args, capture_output=True, text=True, timeout=10).stdout
    except subprocess.TimeoutExpired:
        return []
    return [int(w) for w in out.split()]


def xprop_hints(window_id):
    """The window's minimum and maximum size hints, (width, height) or None each."""
    out = subprocess.run(["xprop", "-id", str(window_id), "WM_NORMAL_HINTS"],
                         capture_output=True, text=True).stdout
    sizes = {}
    for kind in ("minimum", "maximum"):
        m = re.search(rf"program specified {kind} size: (\d+) by (\d+)", out)
        sizes[kind] = (int(m.group(1)), int(m.group(2))) if m else None
    return sizes


def screenshot(path, window="root"):
    """A picture of one window, or of the whole screen; returns its path."""
    subprocess.run(["import", "-window", str(window), str(path)], check=True)
    return path


def colours(path):
    """How many colours a picture holds: a window nothing was drawn in has one."""
    return int(subprocess.run(["identify", "-format", "%k", str(path)], capture_output=True,
                              text=True, check=True).stdout)


def click_button(window_id, which):
    """Clicks one of two buttons side by side along a dialog's bottom: cancel left, OK right."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window_id)],
                         capture_output=True, text=True, check=True).stdout
    g = dict(line.split("=") for line in out.split())
    x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    bx = x + (w // 4 if which == "cancel" else 3 * w // 4)
    subprocess.run(["xdotool", "mousemove", "--sync", str(bx), str(y + h - 14), "click", "1"],
                   check=True)


def send_delete_window(window_id):
    """Sends WM_DELETE_WINDOW as a window manager's close button would."""
    import ctypes
    import ctypes.util

    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x.XOpenDisplay(None)
    assert display, "no X display"
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window_id
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x.XFlush(ctypes.c_void_p(display))
    x.XCloseDisplay(ctypes.c_void_p(display))


def wait_gone(proc, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return proc.returncode
        time.sleep(0.05)
    raise AssertionError("process did not end")


def recorder(path, record):
    """A program that writes its arguments, one a line, to `record`."""
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done > "{record}.tmp"\n'
                f'mv "{record}.tmp" "{record}"\n')
    os.chmod(path, stat.S_IRWXU)
    return path


def fake_scheme_handler(tmp_path, schemes=("mailto", "tel", "http", "https", "javascript", "file")):
    """The default handler of the given link schemes in a private XDG data folder: a program
    that records its argv. Returns the record's path and the environment that selects it."""
    data = tmp_path / "data"
    apps = data / "applications"
    apps.mkdir(parents=True)
    record = tmp_path / "argv"
    handler = recorder(str(tmp_path / "handler"), str(record))
    (apps / "fake-handler.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Fake handler\n"
        f"Exec={handler} %u\n"
        "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
    (apps / "mimeapps.list").write_text(
        "[Default Applications]\n"
        + "".join(f"x-scheme-handler/{s}=fake-handler.desktop\n" for s in schemes))
    env = {"XDG_DATA_HOME": str(data), "XDG_CONFIG_HOME": str(tmp_path / "config"),
           "XDG_DATA_DIRS": str(tmp_path / "none")}
    return record, env


class UserShell:
    """The stand-in shell serving the per-user side on the built-in socket folder: token calls in
    its call log, the user-interface stream scripted by appending actions and recorded."""

    def __init__(self, spawn, tmp_path, *args):
        self.calls_path = tmp_path / "calls.jsonl"
        self.script_path = tmp_path / "ui-script.jsonl"
        self.record_path = tmp_path / "ui-record.jsonl"
        self.script_path.write_text("")
        self.proc = spawn([binary("tools", "standin_shell", "standin-shell"),
                           "--call-log", str(self.calls_path), "--ui-script",
                           str(self.script_path), "--ui-record", str(self.record_path), *args],
                          name="shell")
        wait_for(lambda: "listening" in self.proc.output(), what="stand-in shell")

    def script(self, *actions):
        with open(self.script_path, "a") as f:
            for action in actions:
                f.write(json.dumps(action) + "\n")

    @staticmethod
    def _lines(path):
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]

    def token_calls(self):
        return [c for c in self._lines(self.calls_path)
                if c.get("method") == "/tessel.user.shell.AuthService/GetPluginToken"]

    def streams(self):
        return [r for r in self._lines(self.record_path) if r.get("stream") == "open"]

    def requests(self):
        return [r["request"] for r in self._lines(self.record_path) if "request" in r]


def ocr_words(shot):
    """The words tesseract reads on a screenshot, each with its line and its centre in the
    screenshot's pixels. The shot is read at twice its size: the page's small type reads better."""
    big = str(shot) + ".x2.png"
    subprocess.run(["convert", str(shot), "-resize", "200%", big], check=True)
    tsv = subprocess.run(["tesseract", big, "-", "tsv"], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    head = tsv[0].split("\t")
    words = []
    for row in tsv[1:]:
        cells = dict(zip(head, row.split("\t")))
        if cells.get("level") == "5" and cells.get("text", "").strip():
            c = {k: int(v) for k, v in cells.items() if k not in ("text", "conf")}
            words.append({"text": cells["text"], "line": (c["block_num"], c["par_num"], c["line_num"]),
                          "x": (c["left"] + c["width"] // 2) // 2,
                          "y": (c["top"] + c["height"] // 2) // 2})
    return words


def ocr_lines(shot):
    lines = {}
    for word in ocr_words(shot):
        lines.setdefault(word["line"], []).append(word)
    return [(" ".join(w["text"] for w in ws), ws) for ws in lines.values()]
