#include "main-window/app.h"

#include <mutex>
#include <optional>
#include <string>

#include "desktop/app_handle.h"
#include "desktop/json_log.h"
#include "desktop/log_command.h"
#include "desktop/platform.h"
#include "main-window/commands.h"
#include "main-window/identity.h"
#include "main-window/stream_manager.h"

namespace wm::main_window {

using desktop::log_info;

void record_deep_link_id(std::string_view id) {
  static std::mutex mutex;
  static std::optional<std::string> recorded;
  std::lock_guard lock(mutex);
  if (recorded && *recorded != id) {
    desktop::panic("a second deep-link identifier " + std::string(id) + " after " + *recorded);
  }
  recorded = std::string(id);
}

void create_menu(shell::AppConfig& config) { config.menu = true; }

shell::AppConfig app_config(shell::AssetTable page, shell::AssetTable icons) {
  shell::AppConfig config;
  // A second start raises this program's window instead of opening another.
  config.id = std::string(kBundleId);
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.assets = page;
  config.icons = icons;
  config.link_scope = std::string(shell::kDefaultLinkScope);
  shell::WindowConfig window;
  window.label = "main";
  window.page = "index.html";
  window.title = std::string(kProductName);
  window.size = {760, 492};
  window.min_size = shell::Size{760, 492};
  window.resizable = false;
  config.windows.push_back(window);
  create_menu(config);
  return config;
}

void perform_setup(shell::AppHandle handle) {
  log_info("perform_setup function called.");
  desktop::initialize_app_handle(handle);
  // Returns at once: the stream lives on its own thread for the rest of the process.
  StreamManager::instance().open_stream();
}

void run(const char* argv0, shell::AssetTable page, shell::AssetTable icons) {
  shell::App app(app_config(page, icons));
  const std::string base = desktop::executable_base(argv0);
  // Only the instance that owns the app id starts: a second start hands over to it and must not
  // rotate away the running instance's log.
  app.on_primary_start([base] {
    desktop::LogSettings log;
    log.folder = desktop::log_directory(desktop::Platform::MacOS) + std::string(kBundleId);
    log.bundle_id = std::string(kBundleId);
    log.base = base;
    desktop::start_desktop_log(std::move(log));
    record_deep_link_id(kPluginId);
  });
  app.set_log(desktop::shell_log_sink());
  app.on_setup(perform_setup);
  for (auto& [name, handler] : page_commands(StreamManager::instance())) {
    app.command(name, std::move(handler));
  }
  // The shell's own arguments stay out of reach: the program takes none.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  app.run(1, args);
}

}  // namespace wm::main_window
