#pragma once

#include <filesystem>

namespace wm::uninstaller {

// The password helper sudo runs: a dialog with the icon, title and message of `data_file`, a
// hidden entry, Cancel and OK. OK prints the entry and a line feed on standard output (what
// sudo reads) and returns 0; Cancel or closing says "User canceled." on standard error and
// returns 1.
int run_askpass_dialog(const std::filesystem::path& data_file);

}  // namespace wm::uninstaller
