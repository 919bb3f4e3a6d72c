#pragma once

#include "window-shell/assets.h"

// The tray's page, packed at build time (tray/page/CMakeLists.txt).
wm::shell::AssetTable tray_page();
