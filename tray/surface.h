#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/auth_token.h"
#include "desktop/tessel_shell_ui.pb.h"
#include "window-shell/window_shell.h"

namespace wm::tray {

using Status = tessel::shared::OverallConnectionStatus;

// What the tray's logic asks of the running application: the status item, notifications and
// the desktop. The program's backing wraps the window shell's handle; tests record the calls.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual void set_item_label(const std::string& id, const std::string& label) = 0;
  virtual void set_icon(const std::string& name) = 0;
  virtual Result<void> notify(const shell::Notification& notification) = 0;
  virtual Result<void> reveal(const std::string& path) = 0;
  virtual Result<void> launch(const std::vector<std::string>& argv) = 0;
  // The system locale as "ll-CC", none when the system names none.
  virtual std::optional<std::string> locale() = 0;
};

// The surface over the window shell's application handle.
std::shared_ptr<Surface> handle_surface(shell::AppHandle handle);

// CURRENT_STATUS: the state last applied to the icon.
struct CurrentStatus {
  std::mutex mutex;
  Status status = tessel::shared::NotConnected;
};

// Everything the tray's logic reaches outside itself, so that tests can point it elsewhere.
struct TrayEnv {
  // The surface once setup stored the application handle; null before.
  std::function<std::shared_ptr<Surface>()> surface;
  // The folder the tray's resources lie in; none when it cannot be named.
  std::function<std::optional<std::filesystem::path>()> resource_folder;
  std::function<std::optional<std::filesystem::path>()> working_folder;
  // Every wait of the tray goes through this one clock.
  desktop::Sleep sleep = desktop::real_sleep;
  // Where get_translation reports why it could not read a file.
  std::ostream* errors = nullptr;
  // What the "launch_tessel_ui" item starts.
  std::vector<std::string> launch_command;
  std::shared_ptr<CurrentStatus> current_status = std::make_shared<CurrentStatus>();
  // The menu items whose work lives elsewhere.
  std::function<void()> create_support_archive;
  std::function<void()> show_about_window;
};

// The folder of the running executable, none when the system cannot name it.
std::optional<std::filesystem::path> executable_folder();

// The process's: the stored application handle, the executable's folder, real sleeps, stderr.
TrayEnv& process_env();

}  // namespace wm::tray
