/*
 * Backs the tray's surface with the window shell's application handle and builds the process-wide
 * environment the tray's logic runs on. The environment stores functions rather than values for
 * the surface and the folders, so each use looks them up afresh. Code that starts before the
 * handle is stored gets a null surface and must test for it.
 */
#include <iostream>
#include <system_error>

#include "desktop/app_handle.h"
#include "desktop/json_log.h"
#include "tray/surface.h"

namespace wm::tray {

namespace {

// Passes each call on to the handle it owns and hands back the handle's own result, so failures
// reach the caller unchanged.
class HandleSurface : public Surface {
 public:
  explicit HandleSurface(shell::AppHandle handle) : handle_(std::move(handle)) {}

  void set_item_label(const std::string& id, const std::string& label) override {
    handle_.set_tray_item_label(id, label);
  }
  void set_icon(const std::string& name) override { handle_.set_tray_icon(name); }
  Result<void> notify(const shell::Notification& notification) override {
    return handle_.notify(notification);
  }
  Result<void> reveal(const std::string& path) override { return handle_.reveal(path); }
  Result<void> launch(const std::vector<std::string>& argv) override {
    return handle_.launch(argv);
  }
  std::optional<std::string> locale() override { return handle_.locale(); }

 private:
  shell::AppHandle handle_;
};

}  // namespace

std::shared_ptr<Surface> handle_surface(shell::AppHandle handle) {
  return std::make_shared<HandleSurface>(std::move(handle));
}

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  // Linux keeps a link to the running program here. For /opt/tray/bin/tray the function returns
  // /opt/tray/bin. Passing an error_code makes a failure come back as none instead of an
  // exception.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

TrayEnv& process_env() {
  // Never destroyed: stream threads use it while the process ends.
  static TrayEnv* const env = [] {
    auto* made = new TrayEnv;
    made->surface = []() -> std::shared_ptr<Surface> {
      // Asked on every call, so the surface becomes available as soon as a handle is stored; each
      // call then wraps the handle in a new HandleSurface.
      auto handle = desktop::get_app_handle();
      if (!handle) return nullptr;
      return handle_surface(std::move(*handle));
    };
    made->resource_folder = executable_folder;
    made->working_folder = []() -> std::optional<std::filesystem::path> {
      std::error_code error;
      // Can fail, for example when the working folder has been deleted; that gives none.
      auto cwd = std::filesystem::current_path(error);
      if (error) return std::nullopt;
      return cwd;
    };
    made->errors = &std::cerr;
    // By its installed path: the tray itself lives off the search path. The main window program's
    // application id makes a second start raise the first window.
    made->launch_command = {WM_MAIN_WINDOW_PROGRAM};
    made->create_support_archive = [] { desktop::log_info("create_support_archive clicked."); };
    made->show_about_window = [] { desktop::log_info("show_about_window clicked."); };
    return made;
  }();
  return *env;
}

}  // namespace wm::tray
