// The tray agent: the status item that shows the connection state, its menu and notifications,
// and the hidden about window. It takes no arguments and runs until it is ended from outside.
#include "tray/app.h"
#include "window-shell/assets.h"

// The packed page and the status-bar pictures, from the build.
wm::shell::AssetTable tray_page();
wm::shell::AssetTable tray_icons();

int main(int, char** argv) { wm::tray::run(argv[0], tray_page(), tray_icons()); }
