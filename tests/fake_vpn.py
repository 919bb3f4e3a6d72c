"""The VPN bundle's two programs as signed fakes (fake_vpn_tools.cpp) and the helper daemon
installed to start them, for the tests of the daemon's VPN start and of the helper app."""
import glob
import os
import shutil
import signal
import subprocess

import pytest

from conftest import binary
from helper_env import BUNDLE, OPENVPN_DIR, install, remove, write
from vpn_env import RESOURCES, SHELL_DIR, root_only, shell_files

FAKE = binary("tests", "fake_vpn_tools")
SANITIZED = b"__asan_init" in open(FAKE, "rb").read()


def fake_bundle():
    for name in RESOURCES:
        write(OPENVPN_DIR + "/" + name, name + "\n")
    sealed = [arg for name in RESOURCES for arg in ("--resource", name)]
    for name, identifier in (("ozta-openvpn", "ozta-openvpn"), ("openssl", "openssl")):
        target = OPENVPN_DIR + "/" + name
        shutil.copy(FAKE, target)
        subprocess.run([binary("tools", "wm-codesign", "wm-codesign"), "--identifier", identifier,
                        *sealed, target], check=True)


def fakes():
    return [int(p.split("-")[-1].split(".")[0]) for p in glob.glob("/run/fake-ovpn-*.args")]


@pytest.fixture
def helper(tmp_path):
    for path in ("/", "/Applications"):
        root_only(path)
    supervisor = install(str(tmp_path / "launchd.log"))
    for path in ("/Applications/Zarn Client", BUNDLE):
        root_only(path)
    fake_bundle()
    shell_files()
    yield supervisor
    # The daemon never ends by itself: a crash would only show as a restart.
    assert " exited with status" not in supervisor.output(), supervisor.output()
    for pid in fakes():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for path in glob.glob("/run/fake-*"):
        os.remove(path)
    shutil.rmtree(SHELL_DIR, ignore_errors=True)
    remove(supervisor)


def mode(word):
    write("/run/fake-ovpn-mode", word + "\n")


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
