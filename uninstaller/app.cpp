/*
 * Turns the page's commands into dialogs, a removal run and the end of the program. The setup hook
 * stores a host, made from the shell's handle, in a slot that both command handlers share; a
 * handler that finds the slot empty only answers. From "trigger_uninstall" control goes to the
 * confirmation dialog, whose callback either starts the removal or closes the program.
 */
#include "uninstaller/app.h"

#include <mutex>

#include "uninstaller/identity.h"
#include "uninstaller/log.h"
#include "uninstaller/translation.h"
#include "window-shell/resources.h"

namespace wm::uninstaller {

Result<shell::AppConfig> app_config(shell::AssetTable page) {
  if (shell::find_asset(page, "/index.html") == nullptr) {
    return fail("the page has no /index.html");
  }
  shell::AppConfig config;
  config.id = std::string(kAppId);
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.assets = page;
  config.unknown_command = shell::UnknownCommand::kNoAnswer;
  shell::WindowConfig window;
  window.label = "main";
  // Written without the leading slash that the asset lookup above uses for the same page.
  window.page = "index.html";
  window.title = std::string(kProductName);
  window.size = {1, 1};
  config.windows.push_back(window);
  return config;
}

void close_application(const Host& host) {
  log_line(Level::kInfo, kAppTarget, "Application is closing.");
  host.exit();
}

void trigger_uninstall(const std::shared_ptr<const Host>& host, const RemovalSettings& settings) {
  shell::MessageDialog dialog;
  dialog.title = get_translation(*host, "TITLE");
  dialog.message = get_translation(*host, "DESCRIPTION");
  dialog.ok_label = get_translation(*host, "CONFIRM_UNINSTALL");
  dialog.cancel_label = get_translation(*host, "CANCEL_UNINSTALL");
  // The callback holds its own copies of the host and the settings, since this function returns
  // before the user answers.
  host->message_dialog(dialog, [host, settings](shell::DialogAnswer answer) {
    if (!answer.confirmed()) {
      log_line(Level::kInfo, kAppTarget, "User canceled uninstallation.");
      close_application(*host);
      return;
    }
    // Blocks this wait thread until sudo ends; the success dialog ends the program itself.
    if (auto removed = uninstall_application(host, settings); !removed) {
      // Any failure on the way ends here, from a missing resource folder to a script that exits
      // with an error.
      log_line(Level::kError, kAppTarget,
               "[ERROR] Uninstallation failed: " + removed.error().message());
      close_application(*host);
    }
  });
}

namespace {

// Forwards to the shell's handle, except for the resource folder, which is looked up by the app
// id.
class ShellHost : public Host {
 public:
  explicit ShellHost(shell::AppHandle handle) : handle_(std::move(handle)) {}

  Result<std::filesystem::path> resource_folder() const override {
    return shell::resource_folder(kAppId);
  }
  std::optional<std::string> locale() const override { return handle_.locale(); }
  void message_dialog(shell::MessageDialog dialog,
                      std::function<void(shell::DialogAnswer)> on_answer) const override {
    handle_.message_dialog(std::move(dialog), std::move(on_answer));
  }
  // The shell's loop ends and the process exits with its status, 0.
  void exit() const override { handle_.quit(); }

 private:
  shell::AppHandle handle_;
};

}  // namespace

std::shared_ptr<const Host> shell_host(shell::AppHandle handle) {
  return std::make_shared<ShellHost>(std::move(handle));
}

void add_commands(shell::App& app, const RemovalSettings& settings) {
  // The commands need the running application, which exists from the setup hook on.
  struct Slot {
    std::mutex lock;
    std::shared_ptr<const Host> host;
    // Hands out a copy, so the lock is not held while a command works with the host.
    std::shared_ptr<const Host> get() {
      std::lock_guard guard(lock);
      return host;
    }
  };
  // The setup hook and both commands each keep a reference, so the slot outlives this function.
  auto slot = std::make_shared<Slot>();
  app.on_setup([slot](shell::AppHandle handle) {
    std::lock_guard guard(slot->lock);
    slot->host = shell_host(std::move(handle));
  });
  app.command("trigger_uninstall", [slot, settings](const shell::Invocation&, shell::Responder r) {
    if (auto host = slot->get()) trigger_uninstall(host, settings);
    // Answers as soon as the dialog has been asked for: it tells the page that the request
    // arrived, not that anything was removed.
    r.resolve(nullptr);
  });
  app.command("close_application", [slot](const shell::Invocation&, shell::Responder r) {
    if (auto host = slot->get()) close_application(*host);
    r.resolve(nullptr);
  });
}

}  // namespace wm::uninstaller
