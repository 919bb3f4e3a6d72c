#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "window-shell/assets.h"
#include "window-shell/config.h"
#include "window-shell/desktop.h"
#include "window-shell/dispatcher.h"
#include "window-shell/scope.h"

namespace wm::shell {

// Where the shell's own lines go: the program hands in its log. Both may be empty.
struct LogSink {
  std::function<void(LogLevel, const std::string&)> write;
  std::function<void()> flush;
};

struct TrayItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

struct TrayIcon {
  std::string name;
  std::span<const std::uint8_t> png;
};

// A status-bar item with its menu; icons are compiled in and chosen by name.
struct TrayConfig {
  std::string id;
  std::vector<TrayIcon> icons;
  std::string icon;
  std::string title;
  std::vector<TrayItem> menu;
};

struct TrayEvent {
  enum class Kind { kMenuClick, kLeftClick, kRightClick, kDoubleClick };
  Kind kind = Kind::kMenuClick;
  std::string id;  // the menu item's, for a menu click
};

class WindowEvent {
 public:
  enum class Kind { kCloseRequested, kDestroyed, kFocused, kUnfocused, kMoved, kResized };
  WindowEvent(Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  // Keeps the window open (close requests only).
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::string label_;
  bool prevented_ = false;
};

struct AppConfig {
  std::string id;  // the application id; a second launch activates the first instance
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  // One submenu titled with the product name holding Quit (Ctrl+Q).
  bool menu = false;
  AssetTable assets;
  // PNG pictures of the program's icon at its sizes; the window system picks one per use.
  AssetTable icons;
  std::string link_scope{kDefaultLinkScope};
  UnknownCommand unknown_command = UnknownCommand::kReject;
  std::optional<TrayConfig> tray;
};

class Core;

// The running application, usable from any thread; UI work is posted to the main loop in order.
// Window operations called on the main thread report their outcome; from another thread they are
// posted and report success.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  void post(std::function<void()> task) const;
  // Runs a task on its own thread.
  void spawn(std::function<void()> task) const;
  void quit() const;

  const AppConfig& config() const;
  std::vector<std::string> window_labels() const;
  Result<void> show_window(const std::string& label) const;
  Result<void> hide_window(const std::string& label) const;
  Result<void> focus_window(const std::string& label) const;
  Result<void> close_window(const std::string& label) const;
  // Accessory: no menu bar and no task-bar entry for any window; the app lives on with every
  // window hidden.
  void set_accessory() const;

  // To every window's listeners, in the order of the calls.
  Result<void> emit(const std::string& event, const Json& payload) const;

  void set_tray_item_label(const std::string& id, const std::string& label) const;
  void set_tray_icon(const std::string& name) const;
  void set_tray_title(const std::string& title) const;

  Result<void> notify(const Notification& notification) const;
  Result<void> reveal(const std::string& path) const;
  Result<void> launch(const std::vector<std::string>& argv) const;
  // Only links within the app's open-link scope.
  Result<void> open_link(const std::string& url) const;
  std::optional<std::string> locale() const;
  // The answer arrives on a wait thread of its own.
  void message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) const;

 private:
  std::shared_ptr<Core> core_;
};

class App {
 public:
  explicit App(AppConfig config);
  ~App();

  void command(std::string name, CommandHandler handler);
  // Once, on the main thread, in the process that owns the app id, before its windows exist; a
  // second launch that hands over to the running one never gets here.
  void on_primary_start(std::function<void()> hook);
  // On the main thread once the configured windows exist, before the loop runs.
  void on_setup(std::function<void(AppHandle)> hook);
  void on_window_event(std::function<void(AppHandle, WindowEvent&)> hook);
  void on_tray_event(std::function<void(AppHandle, const TrayEvent&)> hook);
  // Events the pages emit, as the back end sees them.
  void on_page_event(std::function<void(const std::string&, const Json&)> hook);
  void set_log(LogSink log);
  // After the loop ends: the last chance to flush what the program keeps.
  void on_before_exit(std::function<void()> hook);

  // Runs the loop on this (main) thread; then flushes the log and ends the process at once,
  // without static destructors under live threads.
  [[noreturn]] void run(int argc, char** argv);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace wm::shell
