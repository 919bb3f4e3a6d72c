"""The package as `cmake --install` lays it out: the folders the build was configured with, every
path the install puts down, and an install into a staging folder (DESTDIR). Shared by the install
tests."""
import os
import subprocess

from conftest import BUILD_DIR

SOURCE_DIR = os.path.join(os.path.dirname(__file__), "..")
SBINDIR = os.environ["WM_INSTALL_SBINDIR"]
BINDIR = os.environ["WM_INSTALL_BINDIR"]
DATADIR = os.environ["WM_INSTALL_DATADIR"]
SYSCONFDIR = os.environ["WM_INSTALL_SYSCONFDIR"]
TOOL_DIR = os.environ["WM_INSTALL_TOOL_DIR"]
UNIT_DIR = os.environ["WM_INSTALL_UNIT_DIR"]
UNINSTALLER_DIR = os.environ["WM_INSTALL_UNINSTALLER_DIR"]
LIBRARY_DIR = os.environ["WM_INSTALL_LIBRARY_DIR"]
HELPER_DIR = os.environ["WM_HELPER_INSTALL_DIR"]
TRAY_DIR = os.environ["WM_INSTALL_TRAY_DIR"]
BUNDLE_DIR = os.environ["WM_INSTALL_BUNDLE_DIR"]
# Only where the VPN process is built.
VPN = os.environ.get("WM_INSTALL_VPN") == "1"
# The trust anchor the installed programs read, and the signing identity the stage is signed with
# (the build's own, whose root that anchor is in a test tree).
ANCHOR = os.environ["WM_CODESIGN_ANCHOR"]
IDENTITY_DIR = os.environ["WM_CODESIGN_IDENTITY_DIR"]

DAEMON = f"{SBINDIR}/vosk-qmx-plugin-network-manager"
MAIN_WINDOW = f"{BINDIR}/wendmere-client-ui"
MAIN_WINDOW_ID = "com.zarn.wendmereclient-ui"
TRAY = f"{TRAY_DIR}/wendmere-client-tray"
UNINSTALLER = f"{BINDIR}/wendmere-client-uninstaller"
HELPER = f"{HELPER_DIR}/com.halvorzarn.ozta.helper"
HELPER_APP = f"{BUNDLE_DIR}/Contents/MacOS/OZTAHelperTool"
KEY_COFFER = f"{LIBRARY_DIR}/libKeyCoffer.so"
OPENVPN_DIR = f"{BUNDLE_DIR}/Contents/Resources/openvpn"
UNITS = ["vosk-qmx-plugin-network-manager.service", "com.halvorzarn.ozta.helper.service",
         "com.halvorzarn.ozta.helper.socket"]
TRAY_AUTOSTART = f"{SYSCONFDIR}/xdg/autostart/com.zarn.wendmereclient-tray.desktop"
DESKTOP_FILES = [f"{DATADIR}/applications/{MAIN_WINDOW_ID}.desktop",
                 f"{DATADIR}/applications/com.zarn.wendmereclient-uninstaller.desktop",
                 TRAY_AUTOSTART]
# The tray reads its texts below its own folder, the uninstaller in its resource folder.
LOCALE_FOLDERS = [
    f"{TRAY_DIR}/_up_/node_modules/@vosk/zarn-tessel-unified-client-localization/dist/locales",
    f"{UNINSTALLER_DIR}/resources/locales"]
LOCALE_SOURCE = os.path.join(SOURCE_DIR, "web/localization/dist/locales")

PROGRAM, LIBRARY, DATA = "program", "library", "data"


def link(target):
    return "-> " + target


def installed_tree():
    """Every path the install puts down, with what it is: a program, a shared library, a data
    file, or a link to the name given."""
    tree = {
        DAEMON: PROGRAM,
        f"{TOOL_DIR}/standin-scutil": PROGRAM, f"{TOOL_DIR}/scutil": link("standin-scutil"),
        f"{TOOL_DIR}/standin-route": PROGRAM, f"{TOOL_DIR}/route": link("standin-route"),
        MAIN_WINDOW: PROGRAM, TRAY: PROGRAM,
        UNINSTALLER: PROGRAM, f"{UNINSTALLER_DIR}/icon.icns": DATA,
        HELPER: PROGRAM, HELPER_APP: PROGRAM, HELPER_APP + ".sig": DATA,
        f"{DATADIR}/polkit-1/actions/com.halvorzarn.ozta.helper.policy": DATA,
        KEY_COFFER: LIBRARY, f"{LIBRARY_DIR}/libCoreFoundation.so": LIBRARY,
    }
    tree.update({f"{UNIT_DIR}/{unit}": DATA for unit in UNITS})
    tree.update({path: DATA for path in DESKTOP_FILES})
    for size in (16, 24, 32, 48, 128, 256, 512):
        for folder in (f"{size}x{size}", f"{size}x{size}@2"):
            tree[f"{DATADIR}/icons/hicolor/{folder}/apps/{MAIN_WINDOW_ID}.png"] = DATA
    for folder in LOCALE_FOLDERS:
        tree.update({f"{folder}/{name}": DATA for name in os.listdir(LOCALE_SOURCE)})
    if VPN:
        tree.update({f"{OPENVPN_DIR}/ozta-openvpn": PROGRAM, f"{OPENVPN_DIR}/openssl": PROGRAM,
                     f"{OPENVPN_DIR}/fips.so": DATA})
        tree.update({f"{OPENVPN_DIR}/{name}": DATA for name in [
            "ozta-openvpn.sig", "openssl.sig", "fipsmodule.cnf", "openssl.cnf"]})
    return tree


def signing_env(identity=IDENTITY_DIR):
    """The environment that has the install sign with the identity in that folder."""
    return {"WM_CODESIGN_KEY": f"{identity}/leaf.key", "WM_CODESIGN_CERT": f"{identity}/leaf.pem",
            "WM_CODESIGN_CHAIN": f"{identity}/intermediate.pem"}


def stage_install(root, build_dir=BUILD_DIR, identity=IDENTITY_DIR):
    """Installs the build tree below root, signed with the identity in that folder; returns root
    as a path text."""
    env = dict(os.environ, DESTDIR=str(root), **signing_env(identity))
    subprocess.run(["cmake", "--install", build_dir], env=env, check=True, capture_output=True)
    return str(root)
