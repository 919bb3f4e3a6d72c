#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "window-shell/config.h"

namespace wm::shell {

// Page data keeps its key order both ways.
using Json = nlohmann::ordered_json;

// One page command call.
struct Invocation {
  std::string window;  // label of the calling window
  std::string command;
  Json args = Json::object();
};

// Answers one call exactly once, from any thread; a second answer is ignored. The page sees a
// value, or a rejection whose reason is the plain text.
class Responder {
 public:
  using Send = std::function<void(std::string reply_json)>;
  Responder() = default;
  explicit Responder(Send send);

  void resolve(const Json& value) const;
  void reject(const std::string& message) const;
  void answer(const Result<Json>& result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The reply text the bridge script reads: {"ok":true,"value":..} or {"ok":false,"error":".."}.
std::string reply_json(const Result<Json>& result);

using CommandHandler = std::function<void(const Invocation&, Responder)>;

// The argument error for a missing or non-text argument.
Result<std::string> text_arg(const Invocation& call, std::string_view key);
Result<std::optional<std::string>> optional_text_arg(const Invocation& call, std::string_view key);

// What an unknown command name gets: a rejection "command X not found", or no answer at all.
enum class UnknownCommand { kReject, kNoAnswer };

// What the built-in page facilities ask of the windows; the Linux backing implements it.
class ShellOps {
 public:
  virtual ~ShellOps() = default;
  virtual Result<void> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual Result<void> show_window(const std::string& label) = 0;
  virtual Result<void> hide_window(const std::string& label) = 0;
  virtual Result<void> focus_window(const std::string& label) = 0;
  virtual Result<void> destroy_window(const std::string& label) = 0;
  // The page of `owner` takes over (or gives back) the closing of `target`.
  virtual void watch_close(const std::string& owner, const std::string& target, bool on) = 0;
  virtual Result<void> emit(const std::string& event, const Json& payload) = 0;
  // The page of `window` starts (or stops) listening for `event`.
  virtual void listen(const std::string& window, const std::string& event, bool on) = 0;
  virtual Result<void> open_link(const std::string& url) = 0;
  virtual std::optional<std::string> locale() = 0;
};

// Routes the page's messages to the program's commands and the built-in facilities ("wm|...").
class Dispatcher {
 public:
  Dispatcher(ShellOps& ops, std::string link_scope, UnknownCommand unknown);

  void add(std::string name, CommandHandler handler);

  // Handles one message text {"cmd": name, "args": {..}} from a window's page.
  void dispatch(const std::string& window, std::string_view message, Responder responder);

 private:
  void builtin(const Invocation& call, const Responder& responder);

  ShellOps& ops_;
  std::string link_scope_;
  UnknownCommand unknown_;
  std::map<std::string, CommandHandler, std::less<>> commands_;
};

// A window from the page's options object (label from the call); the page must stay in the app's
// origin.
Result<WindowConfig> window_config_from_json(const std::string& label, const Json& options);

// True for event names the page may use: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

}  // namespace wm::shell
