/*
 * Turns a page's JSON message into a command call and its outcome into a JSON reply. dispatch
 * parses the message and sends names starting with "wm|" to builtin, which works through ShellOps,
 * and other names to the handlers registered with add. A handler gets an Invocation, whose
 * arguments it reads with text_arg or optional_text_arg, and a Responder, which it may keep and
 * answer later. Failures travel as Result errors until they reach the Responder, whose answer goes
 * through reply_json.
 */
#include "window-shell/dispatcher.h"

#include <atomic>
#include <utility>

#include "window-shell/scope.h"

namespace wm::shell {

// Shared by the copies of a Responder, so that the one answer per call holds across them and
// across threads.
struct Responder::State {
  Send send;
  std::atomic<bool> answered{false};
};

Responder::Responder(Send send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::answer(const Result<Json>& result) const {
  // exchange sets the flag and returns its old value in one step, so of two threads answering at
  // once just one sends. Later answers are dropped silently, which lets a caller reject without
  // knowing whether the command has answered already.
  if (!state_ || state_->answered.exchange(true)) return;
  state_->send(reply_json(result));
}

void Responder::resolve(const Json& value) const { answer(value); }

void Responder::reject(const std::string& message) const { answer(fail(message)); }

// Success gives {"ok":true,"value":...} and failure {"ok":false,"error":"..."}, the form the
// bridge's invoke takes apart.
std::string reply_json(const Result<Json>& result) {
  Json reply = Json::object();
  reply["ok"] = result.has_value();
  if (result) {
    reply["value"] = *result;
  } else {
    reply["error"] = result.error().message();
  }
  // Bad UTF-8 from a command must not cost the page its answer.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

Error arg_error(const Invocation& call, std::string_view key, std::string_view why) {
  return Error("invalid args `" + std::string(key) + "` for command `" + call.command +
               "`: " + std::string(why));
}

}  // namespace

// Has three outcomes: an error for arguments of the wrong shape or type, an empty optional for a
// key that is missing or null, and the text otherwise. {"text":5} sent to echo fails with "invalid
// type: number, expected a string" behind the prefix from arg_error.
Result<std::optional<std::string>> optional_text_arg(const Invocation& call, std::string_view key) {
  if (!call.args.is_object()) return fail(arg_error(call, key, "arguments are not an object"));
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return fail(arg_error(call, key,
                          "invalid type: " + std::string(it->type_name()) + ", expected a string"));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Makes the absent case of optional_text_arg an error too. An empty string is present and passes.
Result<std::string> text_arg(const Invocation& call, std::string_view key) {
  auto value = optional_text_arg(call, key);
  if (!value) return fail(value.error());
  if (!*value) {
    return fail(arg_error(call, key,
                          "command " + call.command + " missing required key " + std::string(key)));
  }
  return **value;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Starts from the defaults of WindowConfig, with the label as the title, and overwrites what the
// options name. Keys that are not read here are ignored, so page_on_first_show keeps its default.
Result<WindowConfig> window_config_from_json(const std::string& label, const Json& options) {
  if (label.empty()) return fail("A window needs a label");
  if (!options.is_object()) return fail("Window options must be an object");
  WindowConfig config;
  config.label = label;
  config.title = label;
  // get() throws for a value of the wrong type, an explicit null included, and the catch below
  // turns that into one error for the page. A half-filled config is not returned.
  try {
    auto text = [&](const char* key, std::string& out) {
      if (options.contains(key)) out = options.at(key).get<std::string>();
    };
    auto flag = [&](const char* key, bool& out) {
      if (options.contains(key)) out = options.at(key).get<bool>();
    };
    auto number = [&](const char* key, int& out) {
      if (options.contains(key)) out = options.at(key).get<int>();
    };
    text("url", config.page);
    text("title", config.title);
    number("width", config.size.width);
    number("height", config.size.height);
    // One of the two keys is enough to set a minimum, and the other side stays 0: minWidth 400
    // alone gives 400 by 0. The maximum works the same way.
    if (options.contains("minWidth") || options.contains("minHeight")) {
      config.min_size = Size{};
      number("minWidth", config.min_size->width);
      number("minHeight", config.min_size->height);
    }
    if (options.contains("maxWidth") || options.contains("maxHeight")) {
      config.max_size = Size{};
      number("maxWidth", config.max_size->width);
      number("maxHeight", config.max_size->height);
    }
    flag("resizable", config.resizable);
    flag("maximizable", config.maximizable);
    flag("minimizable", config.minimizable);
    flag("closable", config.closable);
    flag("visible", config.visible);
    flag("focus", config.focus);
    flag("decorations", config.decorations);
    flag("fileDropEnabled", config.file_drop);
    flag("skipTaskbar", config.skip_taskbar);
  } catch (const Json::exception& e) {
    return fail(std::string("Invalid window options: ") + e.what());
  }
  // Checked after reading, so it covers sizes from the page; the defaults of 800 by 600 pass.
  if (config.size.width <= 0 || config.size.height <= 0) return fail("Invalid window size");
  if (!page_address(config.page)) return fail("Window page must belong to the app: " + config.page);
  return config;
}

Dispatcher::Dispatcher(ShellOps& ops, std::string link_scope, UnknownCommand unknown)
    : ops_(ops), link_scope_(std::move(link_scope)), unknown_(unknown) {}

// Adding a name again replaces its handler. A name starting with "wm|" would never be called,
// since dispatch sends those to builtin.
void Dispatcher::add(std::string name, CommandHandler handler) {
  commands_[std::move(name)] = std::move(handler);
}

void Dispatcher::dispatch(const std::string& window, std::string_view message,
                          Responder responder) {
  Invocation call;
  call.window = window;
  // The try covers just the parsing, so an exception thrown by a command is not mistaken for a bad
  // message. Text that is not JSON, a missing cmd and a cmd that is not a string end in the same
  // rejection.
  try {
    Json parsed = Json::parse(message);
    call.command = parsed.at("cmd").get<std::string>();
    // Missing or null args leave the Invocation's initial value in place.
    if (parsed.contains("args") && !parsed.at("args").is_null()) call.args = parsed.at("args");
  } catch (const Json::exception&) {
    responder.reject("invalid command message");
    return;
  }
  if (call.command.starts_with("wm|")) {
    builtin(call, responder);
    return;
  }
  auto it = commands_.find(call.command);
  if (it == commands_.end()) {
    // Under another policy the responder is left unanswered, and the page's promise does not
    // settle through it.
    if (unknown_ == UnknownCommand::kReject) {
      responder.reject("command " + call.command + " not found");
    }
    return;
  }
  try {
    // The handler may answer now or keep a copy of the responder for later. If it answers and then
    // throws, the rejection below has no effect, as the first answer stands.
    it->second(call, responder);
  } catch (const std::exception& e) {
    // A throwing command must not take the UI thread down; the page learns why.
    responder.reject("command " + call.command + " failed: " + e.what());
  }
}

// Each branch ends in one answer. The commands that need no window label come first, and the rest
// share the label check in the middle.
void Dispatcher::builtin(const Invocation& call, const Responder& responder) {
  const std::string& name = call.command;
  auto done = [&](const Result<void>& result) {
    if (result) {
      responder.resolve(nullptr);
    } else {
      responder.reject(result.error().message());
    }
  };
  if (name == "wm|locale") {
    auto locale = ops_.locale();
    responder.resolve(locale ? Json(*locale) : Json(nullptr));
    return;
  }
  if (name == "wm|emit") {
    auto event = text_arg(call, "event");
    if (!event) return responder.reject(event.error().message());
    if (!valid_event_name(*event)) return responder.reject("invalid event name: " + *event);
    // text_arg has succeeded by now, so args is known to be an object and can be asked for its
    // keys.
    Json payload = call.args.contains("payload") ? call.args.at("payload") : Json(nullptr);
    return done(ops_.emit(*event, payload));
  }
  if (name == "wm|listen") {
    auto event = text_arg(call, "event");
    if (!event) return responder.reject(event.error().message());
    if (!valid_event_name(*event)) return responder.reject("invalid event name: " + *event);
    // Without "on" the call means start listening; a value that is present counts as on just when
    // it is the boolean true, so 1 or "true" means stop.
    ops_.listen(call.window, *event, !call.args.contains("on") || call.args.at("on") == true);
    return responder.resolve(nullptr);
  }
  if (name == "wm|open_link") {
    auto url = text_arg(call, "url");
    if (!url) return responder.reject(url.error().message());
    // The link is checked against the scope given to the constructor before ShellOps sees it.
    if (!link_in_scope(link_scope_, *url)) {
      return responder.reject("link not allowed by the open-link scope: " + link_text(*url));
    }
    return done(ops_.open_link(*url));
  }
  // From here on a label is required, so an unknown "wm|" command without one is rejected for the
  // missing label and not as unknown.
  auto label = text_arg(call, "label");
  if (!label) return responder.reject(label.error().message());
  if (name == "wm|window_exists") return responder.resolve(ops_.has_window(*label));
  if (name == "wm|window_create") {
    // Checked before the options are read, so a label already in use is reported even when the
    // options are invalid too.
    if (ops_.has_window(*label)) return responder.reject("a window labelled " + *label + " exists");
    auto config = window_config_from_json(
        *label, call.args.contains("options") ? call.args.at("options") : Json::object());
    if (!config) return responder.reject(config.error().message());
    return done(ops_.create_window(*config));
  }
  if (name == "wm|window_show") return done(ops_.show_window(*label));
  if (name == "wm|window_hide") return done(ops_.hide_window(*label));
  if (name == "wm|window_focus") return done(ops_.focus_window(*label));
  if (name == "wm|window_destroy") return done(ops_.destroy_window(*label));
  if (name == "wm|window_watch_close") {
    bool on = !call.args.contains("on") || call.args.at("on") == true;
    // Passes two windows: the one whose page asked and the one it wants to watch, which may
    // differ.
    ops_.watch_close(call.window, *label, on);
    return responder.resolve(nullptr);
  }
  responder.reject("command " + name + " not found");
}

}  // namespace wm::shell
