#pragma once

#include "window-shell/assets.h"

// The main window's page, packed at build time (main-window/page/CMakeLists.txt).
wm::shell::AssetTable main_window_page();
