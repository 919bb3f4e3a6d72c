#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/level.h"
#include "common/result.h"

namespace wm::shell {

// The shell's own lines come at error, warning, info and debug.
using LogLevel = logging::Level;

struct Notification {
  std::string app_name;  // the sender identity
  std::string title;
  std::string body;
  std::string icon;
  // Notifications with the same non-empty key replace one another on screen (the server's
  // replaces-id) instead of stacking up.
  std::string replaces;
};

// Desktop services that need no window; any thread.

// Shows a notification; the body is escaped when the server takes markup in bodies.
Result<void> notify(const Notification& notification);

// Shows a file in the file manager (FileManager1.ShowItems); failing that, opens the folder
// that holds it with xdg-open. Never the file itself: it could be a program.
struct RevealOptions {
  std::string opener = "xdg-open";
  int timeout_ms = 3000;
};
Result<void> reveal(const std::string& path, const RevealOptions& options = {});

// Starts a program by argv (searched on PATH); the child is reaped.
Result<void> launch(const std::vector<std::string>& argv);

// Opens a link in the user's default handler for its scheme, by argv.
Result<void> open_with_default_handler(const std::string& url);

// The open-link facility: only links within the scope, then the default handler.
Result<void> open_link(std::string_view scope, const std::string& url);

// The file URI FileManager1 expects for a local path.
std::string file_uri(const std::string& path);

enum class DialogKind { kInfo, kWarning, kError };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::kInfo;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;
};

struct DialogAnswer {
  enum class Button { kOk, kCancel, kClosed };
  Button button = Button::kClosed;
  std::string label;  // the pressed button's label
  bool confirmed() const { return button == Button::kOk; }
};

}  // namespace wm::shell
