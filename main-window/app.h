#pragma once

#include <string_view>

#include "window-shell/window_shell.h"

namespace wm::main_window {

// Records the program's deep-link identifier. Nothing is registered: no link reaches the
// program. A second, different identifier is a defect and stops the program.
void record_deep_link_id(std::string_view id);

// The application menu: one submenu titled with the product name, holding Quit.
void create_menu(shell::AppConfig& config);

// The program as the window shell runs it: identity, the one fixed window "main", the menu,
// the page and the links the page may open.
shell::AppConfig app_config(shell::AssetTable page, shell::AssetTable icons);

// The setup hook: stores the application handle and starts the shell stream.
void perform_setup(shell::AppHandle handle);

// The program: the log under the user's home, then the window shell's loop until Quit.
[[noreturn]] void run(const char* argv0, shell::AssetTable page, shell::AssetTable icons);

}  // namespace wm::main_window
