"""A package build as installed on the target machine: a Release tree with default options (no
tests), staged by `cmake --install` with a signing identity (scripts/release-builds.sh makes it).
Its helper daemon reads the trust anchor the stage installed, at the configured path, which a
private overlay of that folder puts in place; the supervisor stand-in and the request client come
from the test tree (WM_BUILD_DIR). Run with WM_PACKAGE_BUILD (the tree), WM_PACKAGE_STAGE (its
stage) and WM_PACKAGE_IDENTITY (the identity it was signed with) set, inside tests/nsrun.sh."""
import json
import os
import shutil
import subprocess

import pytest

import helper_env
from vpn_env import (PASS, VALIDATION, WORK, client_config, make_pki, reset_workdir, root_only,
                     shell_files)

PACKAGE_BUILD = os.environ.get("WM_PACKAGE_BUILD", "")
STAGE = os.environ.get("WM_PACKAGE_STAGE", "")
# The identity the stage was signed with.
IDENTITY = os.environ.get("WM_PACKAGE_IDENTITY", "")
pytestmark = pytest.mark.skipif(not STAGE, reason="no package stage given")


def cache(name):
    for line in open(os.path.join(PACKAGE_BUILD, "CMakeCache.txt")):
        if line.startswith(name + ":"):
            return line.split("=", 1)[1].strip()
    raise KeyError(name)


@pytest.fixture
def anchor(tmp_path):
    """The staged anchor at its configured path, in an overlay of its folder's parent seen only
    in this mount namespace."""
    path = cache("WM_CODESIGN_ANCHOR")
    parent = os.path.dirname(os.path.dirname(path))
    upper, work = tmp_path / "upper", tmp_path / "work"
    for folder in (upper, work):
        folder.mkdir()
        os.chmod(folder, 0o755)
    os.makedirs(upper / os.path.basename(os.path.dirname(path)), mode=0o755)
    shutil.copy(STAGE + path, str(upper) + path[len(parent):])
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={parent},upperdir={upper},workdir={work}", parent], check=True)
    yield path
    subprocess.run(["umount", parent], check=True)


@pytest.fixture
def installed(anchor, tmp_path):
    supervisor = helper_env.install(str(tmp_path / "launchd.log"),
                                    daemon=STAGE + helper_env.HELPER_FILE)
    yield supervisor
    helper_env.remove(supervisor)


def package_identity():
    return ["--key", f"{IDENTITY}/leaf.key", "--cert", f"{IDENTITY}/leaf.pem", "--chain",
            f"{IDENTITY}/intermediate.pem"]


def app(*args):
    return subprocess.run([helper_env.CLIENT, *args], capture_output=True, text=True, timeout=120)


def test_installed_helper_app_is_served_by_the_installed_daemon(installed):
    for name in ("", ".sig"):
        shutil.copy(STAGE + helper_env.CLIENT + name, helper_env.CLIENT + name)
    out = app("--init")
    assert out.returncode == 0 and out.stdout == "", out.stdout + out.stderr
    assert "Existing helper is same version, skipping installation" in out.stderr, out.stderr

    # A VPN start from the staged bundle with a vetted configuration.
    for path in ("/Applications", "/Applications/Zarn Client", helper_env.BUNDLE):
        root_only(path)
    for name in os.listdir(STAGE + helper_env.OPENVPN_DIR):
        shutil.copy2(f"{STAGE}{helper_env.OPENVPN_DIR}/{name}", helper_env.OPENVPN_DIR)
    reset_workdir()
    make_pki(WORK)
    shell_files(client_config(type("Peer", (), {"local": "127.0.0.1", "port": 1194}),
                              inline_pki=True))
    out = app("--start", PASS, VALIDATION)
    result = json.loads(out.stdout)
    assert result["StartStatus"] == 0, helper_env.read(helper_env.ERR_LOG)[-3000:]
    assert app("--kill", str(result["OvpnPid"])).stdout == "Kill success."


def test_a_copy_signed_under_the_build_folders_identity_is_refused(installed, tmp_path):
    # Where the build kept its own identity, the old anchor path: a CA there counts for nothing.
    old = os.path.join(PACKAGE_BUILD, "codesign-identity")
    throwaway = tmp_path / "throwaway"
    subprocess.run(["bash", os.path.join(os.path.dirname(__file__), "..", "tools", "wm-codesign",
                                         "make-identity.sh"), str(throwaway)],
                   check=True, capture_output=True)
    subprocess.run(["mount", "--bind", str(throwaway), old], check=True)
    try:
        copy = str(tmp_path / "helper-request")
        shutil.copy(helper_env.REQUEST, copy)
        subprocess.run([os.path.join(PACKAGE_BUILD, "tools", "wm-codesign", "wm-codesign"),
                        "--identifier", "com.zarn.ozta.helper-app", copy], check=True)
        assert helper_env.request("version", client=copy) == {"exitCode": -1}
        # The same request from a copy the package's identity signed is served.
        subprocess.run([os.path.join(PACKAGE_BUILD, "tools", "wm-codesign", "wm-codesign"),
                        *package_identity(), "--identifier", "com.zarn.ozta.helper-app", copy],
                       check=True)
        assert helper_env.request("version", client=copy)["partOne"] == 1
        assert "signature does not verify against the anchor" in helper_env.read(
            helper_env.ERR_LOG)
    finally:
        subprocess.run(["umount", old], check=True)
