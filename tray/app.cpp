#include "tray/app.h"

#include <list>
#include <string>

#include "desktop/app_handle.h"
#include "desktop/json_log.h"
#include "desktop/log_command.h"
#include "desktop/platform.h"
#include "tray/about_window.h"
#include "tray/archive_request.h"
#include "tray/identity.h"
#include "tray/notification.h"
#include "tray/plugin_auth_token.h"
#include "tray/shell_stream_manager.h"
#include "tray/surface.h"
#include "tray/tmb_stream.h"
#include "tray/tray_menu.h"

namespace wm::tray {

using desktop::log_info;

namespace {

void hide_dock_icon() {
  log_info("hide_dock_icon function called.");
  switch (desktop::get_current_platform()) {
    case desktop::Platform::MacOS:
      // The status item already keeps the program alive with its window hidden.
      break;
    default:
      desktop::panic("not yet implemented");
  }
}

// The pictures are packed compressed; the status item needs their plain bytes for the whole run.
std::vector<shell::TrayIcon> tray_icons(const shell::AssetTable& packed) {
  static std::list<std::string> kept;
  std::vector<shell::TrayIcon> icons;
  for (const auto& asset : packed) {
    std::string name(asset.path);
    if (!name.starts_with("/") || !name.ends_with(".png")) continue;
    name = name.substr(1, name.size() - 5);
    kept.push_back(shell::decompress(asset).value_or(""));
    const auto& data = kept.back();
    icons.push_back({name, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}});
  }
  return icons;
}

}  // namespace

TmbHost broker_host(TrayEnv& env) {
  TmbHost host;
  host.retrieve_auth_token = [&env] {
    return retrieve_auth_token(tray_auth_token(), std::string(desktop::kUserSocketFolder),
                               env.sleep);
  };
  host.header_interceptor = [] { return header_interceptor(tray_auth_token()); };
  host.read_notification = [](std::string_view payload) -> Result<NotificationText> {
    auto read = NotificationPayload::parse(payload);
    if (!read) return tl::unexpected(read.error());
    return NotificationText{std::move(read->title), std::move(read->body)};
  };
  host.display_notification = [&env](const std::string& title, const std::string& body) {
    display_notification(env, title, body, std::nullopt);
  };
  return host;
}

TmbStreamManager& tmb_stream_manager() {
  // Never destroyed: its thread runs until the process ends.
  static TmbStreamManager* const manager =
      new TmbStreamManager(broker_host(process_env()), {.sleep = process_env().sleep});
  return *manager;
}

shell::AppConfig app_config(shell::AssetTable page, std::vector<shell::TrayIcon> icons) {
  shell::AppConfig config;
  config.id = std::string(kBundleId);
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.assets = page;
  config.link_scope = std::string(shell::kDefaultLinkScope);
  shell::WindowConfig about;
  about.label = std::string(kAboutWindow);
  about.page = "index.html";
  about.title = "About Wendmere Client";
  about.size = {533, 449};
  about.resizable = false;
  about.maximizable = true;
  about.minimizable = false;
  about.closable = true;
  about.visible = false;
  // Most users open it once, if ever: its page and web processes wait for that.
  about.page_on_first_show = true;
  about.focus = true;
  about.decorations = true;
  about.file_drop = true;
  config.windows.push_back(about);
  config.tray = create_tray(process_env(), std::move(icons));
  return config;
}

void perform_setup(shell::AppHandle handle) {
  log_info("perform_setup function called.");
  hide_dock_icon();
  hide_about_tessel_window(handle);
  desktop::initialize_app_handle(handle);
  (void)set_tray_menu(process_env());
  auto& shell_stream = ShellStreamManager::instance();
  auto& broker_stream = tmb_stream_manager();
  // Each returns at once: the streams live on their own threads for the rest of the process.
  shell_stream.open_stream();
  broker_stream.open_stream();
}

void run(const char* argv0, shell::AssetTable page, shell::AssetTable icons) {
  (void)desktop::get_current_platform();
  shell::App app(app_config(page, tray_icons(icons)));
  const std::string base = desktop::executable_base(argv0);
  // Only the instance that owns the app id starts: a second start hands over to it and must not
  // rotate away the running instance's log.
  app.on_primary_start([base] {
    desktop::LogSettings log;
    log.folder = desktop::log_directory(desktop::Platform::MacOS, desktop::home_folder(),
                                        desktop::kTrayLogDirectory) +
                 std::string(kBundleId);
    log.bundle_id = std::string(kBundleId);
    log.base = base;
    desktop::start_desktop_log(std::move(log));
  });
  app.set_log(desktop::shell_log_sink());
  TrayEnv& env = process_env();
  env.create_support_archive = [] {
    request_support_archive(
        [](const ShellRequest& request) { ShellStreamManager::instance().add_message(request); });
  };
  env.show_about_window = [] {
    if (auto handle = desktop::get_app_handle()) show_about_tessel_window(*handle);
  };
  app.on_setup(perform_setup);
  app.on_window_event([](shell::AppHandle handle, shell::WindowEvent& event) {
    prevent_quit_on_close_window(std::move(handle), event);
  });
  app.on_tray_event([](shell::AppHandle, const shell::TrayEvent& event) {
    system_tray_event_handler(process_env(), event);
  });
  // The page's one command; the shell rejects any other name as "command X not found".
  app.command("log_from_js", desktop::log_from_js_command);
  // The program takes no arguments; the shell's own stay out of reach.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  app.run(1, args);
}

}  // namespace wm::tray
