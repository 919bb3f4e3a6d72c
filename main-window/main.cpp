// The main window program: one window with the embedded page, its commands and events, and the
// stream to the shell. It takes no arguments and ends on Quit.
#include "main-window/app.h"
#include "window-shell/assets.h"

// The packed page and window icons, from the build.
wm::shell::AssetTable main_window_page();
wm::shell::AssetTable main_window_icons();

int main(int, char** argv) {
  wm::main_window::run(argv[0], main_window_page(), main_window_icons());
}
