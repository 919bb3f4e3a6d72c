#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "uninstaller/host.h"

// The privileged removal run: the product's removal script run as root by sudo, whose password
// helper (askpass) is this program showing a password dialog with the product's icon.
namespace wm::uninstaller {

inline constexpr std::string_view kRemovalScript = "resources/uninstall-script.sh";
inline constexpr std::string_view kIconFile = "icon.icns";
inline constexpr std::string_view kAskpassTitle = "Wendmere Client Uninstaller";
inline constexpr std::string_view kAskpassMessage =
    "Administrator privileges are required to uninstall Wendmere Client.\n\n"
    "Enter your password to allow this.";
// The argument that makes this program the password helper.
inline constexpr std::string_view kAskpassOption = "--askpass";

// Built in for the program; the tests point them elsewhere.
struct RemovalSettings {
  std::filesystem::path sudo = "/usr/bin/sudo";
  std::filesystem::path chmod = "/bin/chmod";
  // Runs as `<program> --askpass <data file>`: this program's executable.
  std::filesystem::path askpass_program;
  // How long the output is still read once the script's process has ended: a background child
  // it left may hold the pipes open for ever.
  std::chrono::milliseconds output_after_exit{1000};
};

// What the password dialog shows; written beside the askpass script, read by the dialog.
struct AskpassData {
  std::string icon;
  std::string title;
  std::string message;
};

std::string askpass_data_json(const AskpassData& data);
Result<AskpassData> read_askpass_data(const std::filesystem::path& file);

// `text` as one single-quoted word for sh.
std::string sh_quote(std::string_view text);

// The askpass script: a two-line sh wrapper that runs `program` in its askpass mode.
std::string askpass_script(const std::filesystem::path& program,
                           const std::filesystem::path& data_file);

// Where the askpass folder is made: $XDG_RUNTIME_DIR (a folder only the user can enter) when it
// names an absolute path, else the temporary folder ($TMPDIR, else /tmp).
std::filesystem::path askpass_base_folder(const std::function<const char*(const char*)>& get_env);

// A removal script sudo may run as root: a regular file owned by root that no one else can
// write, in folders that only root can change (a sticky folder of root's counts: others cannot
// replace what root put there). Returns the script's real path, links resolved.
Result<std::filesystem::path> checked_script(const std::filesystem::path& script);

// Runs the removal: the askpass files in a private folder, sudo with them, the folder removed.
// On success the success dialog is up and its answer ends the program. The error text begins
// with the failed step's prefix.
Result<void> uninstall_application(const std::shared_ptr<const Host>& host,
                                   const RemovalSettings& settings);

}  // namespace wm::uninstaller
