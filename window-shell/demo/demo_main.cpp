// The window shell's demo: one fixed window with the app menu, page commands and events, and
// with --tray the status-bar item, notifications, reveal, launch and dialogs.
//   window_shell_demo [--tray] [--selftest] [--dialog] [--links]
// Every observable step is printed as a line "REPORT <json>" or "LOG <level> <text>".
#include <algorithm>
#include <cctype>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "window-shell/window_shell.h"

wm::shell::AssetTable demo_page();
wm::shell::AssetTable demo_icons();

namespace {

using wm::shell::Json;

// Shared by the REPORT and LOG writers, which run on worker threads too, so that their lines do
// not mix.
std::mutex out_lock;

// The line is built before the lock is taken, so the lock covers just the output. Invalid UTF-8 in
// a value is replaced instead of making dump() throw, and endl flushes, so a reader on a pipe sees
// each step at once.
void report(const std::string& window, const std::string& name, const Json& value) {
  Json line = Json::object();
  line["window"] = window;
  line["name"] = name;
  line["value"] = value;
  std::lock_guard guard(out_lock);
  std::cout << "REPORT " << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// The level as the demo's "LOG" lines name it: lower case.
std::string lower_level_name(wm::shell::LogLevel level) {
  std::string name(wm::logging::level_name(level));
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// Returns a view into a string that stays in the static list. A list keeps its elements in place
// when it grows, so the views handed out earlier remain valid. An unknown name, or an icon that
// fails to decompress, gives an empty span.
std::span<const std::uint8_t> icon_png(const std::string& name) {
  for (const auto& asset : demo_icons()) {
    if (asset.path == "/" + name + ".png") {
      // Packed PNGs are stored compressed; the tray needs the plain bytes, kept for the run.
      static std::list<std::string> kept;
      kept.push_back(wm::shell::decompress(asset).value_or(""));
      const auto& data = kept.back();
      return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
    }
  }
  return {};
}

// Shows the demo question; each answer is reported and the question asked again.
void ask(const wm::shell::AppHandle& handle, const std::string& ok, const std::string& cancel) {
  wm::shell::MessageDialog dialog;
  dialog.title = "Demo question";
  dialog.message = "Pick one of the buttons.";
  dialog.ok_label = ok;
  dialog.cancel_label = cancel;
  // The callback holds copies of the handle and both labels, so it does not depend on this call's
  // frame, and it can pass them on to the next round.
  handle.message_dialog(dialog, [handle, ok, cancel](wm::shell::DialogAnswer answer) {
    report("", "dialog", Json{{"confirmed", answer.confirmed()}, {"label", answer.label}});
    ask(handle, ok, cancel);
  });
}

}  // namespace

int main(int argc, char** argv) {
  bool tray = false;
  bool selftest = false;
  bool dialog = false;
  bool links = false;
  // Switches can be combined in any order, and an unknown one is ignored.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--tray") tray = true;
    if (arg == "--selftest") selftest = true;
    if (arg == "--dialog") dialog = true;
    if (arg == "--links") links = true;
  }

  wm::shell::AppConfig config;
  config.id = tray ? "com.zarn.windowshell-demo-tray" : "com.zarn.windowshell-demo";
  config.product_name = "Window Shell Demo";
  config.version = "1.0.0";
  config.menu = !tray;
  config.assets = demo_page();
  wm::shell::WindowConfig window;
  window.label = "main";
  window.title = "Window Shell Demo";
  window.size = {760, 492};
  // The minimum equals the starting size, and resizing is turned off below.
  window.min_size = wm::shell::Size{760, 492};
  window.resizable = false;
  config.windows.push_back(window);
  if (tray) {
    wm::shell::TrayConfig item;
    item.id = "window-shell-demo";
    item.icons = {{"state-connecting", icon_png("state-connecting")},
                  {"state-connected", icon_png("state-connected")}};
    item.icon = "state-connecting";
    // The first entry of each row is the id: on_tray_event branches on notify, title_from_worker
    // and show, while status is the row whose label the worker replaces.
    item.menu = {{"status", "Connecting", false, false},
                 {"separator", "", false, true},
                 {"notify", "Notify", true, false},
                 {"title_from_worker", "Title from a worker", true, false},
                 {"show", "Show window", true, false}};
    config.tray = item;
  }

  wm::shell::App app(config);
  // Takes the same lock as report(), so a log line and a report line cannot run into each other.
  app.set_log({[](wm::shell::LogLevel level, const std::string& text) {
                 std::lock_guard guard(out_lock);
                 std::cout << "LOG " << lower_level_name(level) << " " << text << std::endl;
               },
               [] { std::cout.flush(); }});

  // Tells the page which switches the program was started with; --selftest has no other effect in
  // this program.
  app.command("demo_mode",
              [selftest, tray, links](const wm::shell::Invocation&, wm::shell::Responder r) {
                r.resolve(Json{{"selftest", selftest}, {"tray", tray}, {"links", links}});
              });
  app.command("echo", [](const wm::shell::Invocation& call, wm::shell::Responder r) {
    auto text = wm::shell::text_arg(call, "text");
    // The message from text_arg names the command and the key, and it becomes the error of the
    // page's rejected promise.
    if (!text) return r.reject(text.error().message());
    r.resolve(*text);
  });
  app.command("report", [](const wm::shell::Invocation& call, wm::shell::Responder r) {
    auto name = wm::shell::text_arg(call, "name");
    if (!name) return r.reject(name.error().message());
    // The arguments are const here, and the const operator[] requires the key to exist, hence the
    // check first. A report without a value is printed with null.
    report(call.window, *name, call.args.contains("value") ? call.args["value"] : Json(nullptr));
    r.resolve(nullptr);
  });

  // Empty until the setup callback fills it. The commands ping_all, dialog and reveal capture it
  // by reference and dereference it, so they rely on setup having run, and on this variable
  // outliving app.run().
  std::shared_ptr<wm::shell::AppHandle> handle;
  app.on_setup([&handle, tray, dialog](wm::shell::AppHandle app_handle) {
    handle = std::make_shared<wm::shell::AppHandle>(app_handle);
    if (dialog) ask(app_handle, "Go ahead", "Not now");
    // With --tray the window starts hidden and comes back through the show item of the tray menu.
    if (tray) {
      app_handle.set_accessory();
      (void)app_handle.hide_window("main");
    }
    report("", "setup", app_handle.window_labels());
    // Nobody listens yet: the event waits for the page to listen.
    (void)app_handle.emit("early", Json{{"n", 1}});
  });
  app.command("ping_all", [&handle](const wm::shell::Invocation&, wm::shell::Responder r) {
    // From a worker thread, as a stream task would.
    handle->spawn([h = *handle, r] {
      // zeta goes in before alpha, and mid holds a letter outside ASCII, so the event as the page
      // receives it shows what became of the key order and the text.
      Json payload = Json::object();
      payload["zeta"] = 1;
      payload["alpha"] = 2;
      payload["mid"] = "é";
      // emit gives a result without a value, while answer() wants one with JSON; transform turns
      // success into null and passes an error through unchanged.
      r.answer(h.emit("ping", payload).transform([] { return Json(nullptr); }));
    });
  });
  app.command("dialog", [&handle](const wm::shell::Invocation& call, wm::shell::Responder r) {
    // The defaults also stand in for a label of the wrong type, since text_arg fails for that as
    // it does for a missing one.
    ask(*handle, wm::shell::text_arg(call, "ok").value_or("OK"),
        wm::shell::text_arg(call, "cancel").value_or("Cancel"));
    r.resolve(nullptr);
  });
  app.command("reveal", [&handle](const wm::shell::Invocation& call, wm::shell::Responder r) {
    auto path = wm::shell::text_arg(call, "path");
    if (!path) return r.reject(path.error().message());
    // The task owns a copy of the responder, so the page's promise settles when the reveal has
    // ended and not when this handler returns.
    handle->spawn([h = *handle, p = *path, r] {
      r.answer(h.reveal(p).transform([] { return Json(nullptr); }));
    });
  });

  app.on_window_event([tray](wm::shell::AppHandle h, wm::shell::WindowEvent& event) {
    using Kind = wm::shell::WindowEvent::Kind;
    // Must have an entry for each kind that can arrive, because at() throws for a missing one.
    static const std::map<Kind, const char*> kNames{{Kind::kCloseRequested, "close-requested"},
                                                    {Kind::kDestroyed, "destroyed"},
                                                    {Kind::kFocused, "focused"},
                                                    {Kind::kUnfocused, "unfocused"},
                                                    {Kind::kMoved, "moved"},
                                                    {Kind::kResized, "resized"}};
    // A close request is reported twice: here as a window event like the others, and once more
    // below under its own name.
    report(event.label(), "window-event", kNames.at(event.kind()));
    if (event.kind() != Kind::kCloseRequested) return;
    report(event.label(), "close-requested", nullptr);
    // The status-bar program keeps its last window: prevent the close, then hide.
    if (tray && h.window_labels().size() <= 1) {
      event.prevent_close();
      (void)h.hide_window(event.label());
    }
  });
  app.on_tray_event([](wm::shell::AppHandle h, const wm::shell::TrayEvent& event) {
    report("", "tray-click", event.id);
    if (event.id == "notify") {
      h.spawn([h] {
        // The angle brackets and the ampersand show how the body is escaped. The last field, the
        // replace key, is empty, so a second click adds a notification instead of replacing the
        // first.
        auto result = h.notify({"", "Demo <b>x</b>", "Body <b>x</b> & more", "", ""});
        report("", "notified", result ? "ok" : result.error().message());
      });
    } else if (event.id == "title_from_worker") {
      // Changes the menu row and the icon from a worker thread; the report comes last, so it marks
      // the point after both calls.
      h.spawn([h] {
        h.set_tray_item_label("status", "Connected (set by a worker)");
        h.set_tray_icon("state-connected");
        report("", "title-set", nullptr);
      });
    } else if (event.id == "show") {
      (void)h.show_window("main");
    }
  });
  app.on_page_event([](const std::string& event, const Json& payload) {
    report("", "page-event", Json{{"event", event}, {"payload", payload}});
  });
  app.on_before_exit([] { report("", "exiting", nullptr); });
  // Passes on just the program name, ended by a null pointer as argv must be, so the demo's own
  // switches do not reach run().
  char* args[] = {argv[0], nullptr};
  app.run(1, args);
}
