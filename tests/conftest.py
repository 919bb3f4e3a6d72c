"""Shared helpers of the process-level tests: those in scripts/harness (shared with the run
scenario), and processes that are always stopped."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                "harness"))

from procs import (BUILD_DIR, SOCKET_DIR, Process, binary, raw_unary, unary,  # noqa: E402,F401
                   wait_for)


@pytest.fixture
def spawn(tmp_path):
    started = []

    def start(args, name="proc", env=None, preexec_fn=None):
        p = Process(args, str(tmp_path / f"{name}.log"), env=env, preexec_fn=preexec_fn)
        started.append(p)
        return p

    yield start
    for p in reversed(started):
        p.stop()


@pytest.fixture
def desktop(tmp_path):
    """A virtual display with a private session bus and the desktop's D-Bus stand-ins."""
    from tray_env import Desktop
    d = Desktop(tmp_path)
    yield d
    d.stop()


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return home
