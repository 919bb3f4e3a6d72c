"""Desktop services of the window shell against stand-ins on a private session bus:
notifications, reveal, the open-link facility and launched children."""
import os
import subprocess

import pytest

from conftest import wait_for
from desktop_env import MOCKS, Mock, fake_scheme_handler, recorder, shell_binary

PROBE = shell_binary("desktop_services_probe")


def probe(*args, env=None):
    result = subprocess.run([PROBE, *args], capture_output=True, text=True, env=env, timeout=60)
    return result.stdout.strip()


@pytest.mark.parametrize("caps,body", [
    ("body body-markup", "Body &lt;b&gt;x&lt;/b&gt; &amp; more"),
    ("body", "Body <b>x</b> & more"),
])
def test_notification_body_escaped_only_for_a_markup_server(tmp_path, caps, body):
    mock = Mock("notification_daemon", str(tmp_path / "notify.log"),
                parameters={"capabilities": caps}, name="org.freedesktop.Notifications")
    try:
        assert probe("notify", "com.zarn.demo", "Title <b>x</b>", "Body <b>x</b> & more") == "ok"
        calls = wait_for(lambda: "Notify" in mock.calls() and mock.calls(), what="Notify")
        assert '"com.zarn.demo"' in calls
        assert '"Title <b>x</b>"' in calls
        assert f'"{body}"' in calls
    finally:
        mock.stop()


def test_notification_without_a_server_is_an_error():
    assert probe("notify", "com.zarn.demo", "t", "b").startswith("error: ")


def test_reveal_hands_file_uris_to_the_file_manager(tmp_path):
    mock = Mock(os.path.join(MOCKS, "file_manager.py"), str(tmp_path / "fm.log"),
                name="org.freedesktop.FileManager1")
    cases = {
        "with space.txt": "with%20space.txt",
        'quote".txt': "quote%22.txt",
        "back\\slash.txt": "back%5Cslash.txt",
        "café.txt": "caf%C3%A9.txt",
    }
    try:
        for name, encoded in cases.items():
            path = tmp_path / name
            path.write_text("x")
            assert probe("reveal", str(path)) == "ok"
            uri = "file://" + str(tmp_path) + "/" + encoded
            wait_for(lambda: f'ShowItems ["{uri}"] ""' in mock.calls(), what=f"ShowItems {name}")
        # An empty path names no file: an error, nothing shown.
        assert probe("reveal", "").startswith("error: ")
        assert "ShowItems" not in mock.calls().split("caf%C3%A9.txt")[-1]
    finally:
        mock.stop()


def test_reveal_falls_back_to_opening_the_folder(tmp_path):
    record = tmp_path / "argv"
    opener = recorder(str(tmp_path / "fake-opener"), str(record))
    folder = tmp_path / "a folder"
    folder.mkdir()
    program = folder / "payload.sh"
    program.write_text("#!/bin/sh\ntouch ran\n")
    assert probe("reveal", str(program), opener) == "ok"
    wait_for(record.exists, what="opener run")
    assert record.read_text().splitlines() == [str(folder)]


@pytest.mark.parametrize("url,opened", [
    ("mailto:someone@example.com", True),
    ("tel:15551234", True),
    ("http://example.com/a b?c=$(touch x)", True),
    ("https://example.com/;rm -rf ~", True),
    ("javascript:alert(1)", False),
    ("file:///etc/passwd", False),
    ("http://", False),
])
def test_open_link_goes_to_the_default_handler_by_argv(tmp_path, url, opened):
    record, handler_env = fake_scheme_handler(tmp_path)
    env = dict(os.environ, **handler_env)
    reply = probe("open-link", url, env=env)
    if opened:
        assert reply == "ok"
        wait_for(record.exists, what="handler run")
        assert record.read_text().splitlines() == [url]
    else:
        assert reply == f"error: link not allowed by the open-link scope: {url}"
        assert not record.exists()
    assert not (tmp_path / "x").exists()


def test_launched_children_are_reaped():
    assert probe("launch-reaped", "20") == "zombies 0"
