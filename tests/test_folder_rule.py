"""The tree-wide folder rule: the check passes on this tree and fails on a wrong use."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "scripts" / "check-folder-cycles.py"


def check(root):
    return subprocess.run([sys.executable, str(CHECK), "--tree", str(root)],
                          capture_output=True, text=True)


def test_this_tree_follows_the_rule():
    result = check(ROOT)
    assert result.returncode == 0, result.stderr
    assert "helper -> platform    (" in result.stdout
    assert "no cycle" in result.stdout


# A small tree that follows the rule; each case adds one file.
BASE = {
    "common/result.h": "",
    "uds/channel.h": '#include "common/result.h"\n',
    "helper/daemon.cpp": '#include "uds/channel.h"\n',
    "keychain/store.cpp": '#include "common/result.h"\n',
    "tools/shell/shell.h": '#include "helper/daemon.h"\n',
    "tests/stub.cpp": '#include "tools/shell/shell.h"\n',
    "common/CMakeLists.txt": "add_library(wm_common STATIC result.cpp)\n",
    "tools/CMakeLists.txt": "add_library(shell_lib STATIC shell/shell.cpp)  # (x)\n"
                            "target_link_libraries(shell_lib PUBLIC\n  wm_common)\n",
}


@pytest.mark.parametrize("path, text, error", [
    (None, None, None),
    ("common/bad.cpp", '#include "tools/shell/shell.h"\n',
     "forbidden: common (library) uses tools (development): common/bad.cpp: tools/shell/shell.h"),
    ("helper/bad.cpp", '#include "tests/stub.h"\n', "forbidden: helper (program) uses tests (test)"),
    ("helper/bad.cpp", '#include "keychain/store.h"\n',
     "forbidden: helper (program) uses keychain (program)"),
    ("common/bad.cpp", '#include "helper/daemon.h"\n',
     "forbidden: common (library) uses helper (program)"),
    ("common/bad.cpp", '  # include "uds/channel.h"\n', "cycle: common -> uds -> common"),
    ("helper/daemon_test.cpp", '#include "tests/stub.h"\n',
     "forbidden: helper (program) test code uses tests (test)"),
    ("newfolder/x.cpp", "", "newfolder: not in the folder rule"),
    # CMake links count as uses too; a test target's may reach development code.
    ("common/CMakeLists.txt", "add_library(wm_common STATIC x.cpp)\n"
     "target_link_libraries(wm_common\n  PRIVATE $<TARGET_FILE:x> shell_lib)\n",
     "forbidden: common (library) uses tools (development): common/CMakeLists.txt: links "
     "wm_common to shell_lib"),
    ("common/CMakeLists.txt", "add_library(wm_common STATIC x.cpp)\n"
     "wm_unit_test(result_test SOURCES result_test.cpp LIBS wm_common shell_lib)\n"
     "# target_link_libraries(wm_common PUBLIC shell_lib)\n", None),
    # Test code may use development tools; its edges make no cycle.
    ("helper/daemon_test.cpp", '#include "tools/shell/shell.h"\n', None),
    ("common/result_test.cpp", '#include "uds/channel.h"\n', None),
    # Includes of system headers, or of files beside the includer, are no edges.
    ("common/local.cpp", '#include "result.h"\n#include "tools"\n#include <tools/x.h>\n', None),
])
def test_a_wrong_use_fails(tmp_path, path, text, error):
    files = dict(BASE)
    if path:
        files[path] = text
    for name, content in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(content)
    # A build tree at the top is no folder of the tree.
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "CMakeCache.txt").write_text("")
    result = check(tmp_path)
    if error is None:
        assert result.returncode == 0, result.stderr
        assert "tools -> helper    (tools/shell/shell.h: helper/daemon.h)" in result.stdout
        assert ("tools -> common    (tools/CMakeLists.txt: links shell_lib to wm_common)"
                in result.stdout)
    else:
        assert result.returncode == 1, result.stdout
        assert error in result.stderr
