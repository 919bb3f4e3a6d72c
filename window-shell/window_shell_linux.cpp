/*
 * Runs the GTK application: it makes the windows and their WebKit pages, serves the pages from
 * compiled-in assets and passes messages between pages and program. Core holds the state, and its
 * windows and widgets belong to the main thread; AppHandle reaches them from other threads by
 * queueing tasks that an idle callback runs in order. A page's command arrives as a script
 * message, goes through the dispatcher, and its answer is queued back to the main loop. GTK signal
 * handlers carry a window's label and look the window up again at each event. App collects
 * commands and hooks first, then run() starts the loop and ends the process.
 */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "window-shell/bridge.h"
#include "window-shell/event_hold.h"
#include "window-shell/tray_linux.h"
#include "window-shell/window_shell.h"

namespace wm::shell {

namespace {

constexpr const char* kCloseRequested = "wm://close-requested";
// Sent as a response header with HTML assets only: the page may load from its own origin and
// nowhere else.
constexpr const char* kContentSecurityPolicy = "default-src 'self'";
// In pixels, the larger side.
constexpr int kLargestWindowIcon = 256;

// One entry per live window. The widgets belong to GTK and are only pointed at; on_destroy erases
// the entry when the window goes. Entries sit in a std::map, so adding or removing other windows
// does not move them.
struct Window {
  WindowConfig config;
  std::string address;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  // None until the page is made (a deferred window's first show).
  WebKitWebView* view = nullptr;
  // Pages that took over this window's close, with how many listeners each.
  std::map<std::string, int> close_watchers;
  // No real size is -1, so the first configure event always counts as a resize, and as a move
  // unless the window lands at exactly -1, -1.
  GdkRectangle frame{-1, -1, -1, -1};
  // What the page has not listened for yet waits here.
  EventHold events;
};

}  // namespace

// Callbacks and queued tasks hold plain pointers to this object. That works because run() ends the
// process without returning, while the App still owns the core.
class Core : public ShellOps {
 public:
  explicit Core(AppConfig config)
      : config_(std::move(config)),
        dispatcher_(*this, config_.link_scope, config_.unknown_command),
        main_thread_(std::this_thread::get_id()) {}
  // Destroying a std::thread that is still joinable would terminate the program. Without
  // configured icons the thread was never started and there is nothing to join.
  ~Core() override {
    if (icon_loader_.joinable()) icon_loader_.join();
  }

  AppConfig config_;
  // Must stay below config_: members are built in declaration order, and the dispatcher's
  // constructor is handed two of its fields.
  Dispatcher dispatcher_;
  // Set at construction and again by run(), whose thread is the one that counts.
  std::thread::id main_thread_;
  // Filled in by App's constructor. Weak, since a shared pointer to itself would keep the object
  // alive for good.
  std::weak_ptr<Core> self_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_ = nullptr;
  bool started_ = false;
  bool accessory_ = false;
  std::map<std::string, Window> windows_;
  std::unique_ptr<Tray> tray_;

  std::function<void()> primary_start_;
  std::function<void(AppHandle)> setup_;
  std::function<void(AppHandle, WindowEvent&)> window_hook_;
  std::function<void(AppHandle, const TrayEvent&)> tray_hook_;
  std::function<void(const std::string&, const Json&)> page_event_hook_;
  std::function<void()> before_exit_;
  LogSink log_;

  // Guards queue_ alone and is not held while a task runs.
  std::mutex queue_lock_;
  std::deque<std::function<void()>> queue_;
  // Guards labels_, a copy of the window names. window_labels() reads the copy from any thread, so
  // windows_ itself needs no lock.
  std::mutex labels_lock_;
  std::vector<std::string> labels_;
  // Decodes the window icons at start; joined before this object goes.
  std::thread icon_loader_;

  AppHandle handle() { return AppHandle(self_.lock()); }
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }

  void log(LogLevel level, const std::string& text) {
    if (log_.write) log_.write(level, text);
  }

  // Callable from any thread. A non-empty queue means a drain is already due. If task A runs with
  // the queue empty and posts B, a second idle callback is added; the running drain still takes B
  // next, and the extra callback finds nothing and removes itself.
  void post(std::function<void()> task) {
    std::lock_guard guard(queue_lock_);
    bool idle = queue_.empty();
    queue_.push_back(std::move(task));
    // One drain per batch keeps the tasks in the order they were posted.
    if (idle) g_idle_add(&Core::drain, this);
  }

  static gboolean drain(gpointer data) {
    auto* core = static_cast<Core*>(data);
    for (;;) {
      // Declared inside the loop so that whatever the task captured is released before the next
      // one starts, with the lock free.
      std::function<void()> task;
      {
        std::lock_guard guard(core->queue_lock_);
        if (core->queue_.empty()) return G_SOURCE_REMOVE;
        task = std::move(core->queue_.front());
        core->queue_.pop_front();
      }
      // The lock is released by now, so a task may itself post without deadlock.
      task();
    }
  }

  // Runs on the main thread: at once when already there, else posted.
  Result<void> on_main_or_post(std::function<Result<void>()> task) {
    // A call on the main thread runs straight away and so overtakes tasks still waiting in the
    // queue.
    if (on_main()) return task();
    post([this, task = std::move(task)] {
      if (auto r = task(); !r) log(LogLevel::kError, r.error().message());
    });
    // Success here means only that the task was queued; its own failure shows up in the log.
    return {};
  }

  // Needed after each change to windows_, or other threads see stale names. The list is built
  // before the lock is taken, which keeps the lock short.
  void update_labels() {
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    std::lock_guard guard(labels_lock_);
    labels_ = std::move(labels);
  }

  // The pointer is good until the window is destroyed. Code that runs a hook in between should
  // look the window up again.
  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }

  // ShellOps, all on the main thread.

  bool has_window(const std::string& label) override { return find(label) != nullptr; }

  Result<void> with_window(const std::string& label, const std::function<void(Window&)>& act) {
    Window* w = find(label);
    if (w == nullptr) return fail("window not found: " + label);
    act(*w);
    return {};
  }

  // The page goes in before the window is shown, so a deferred window does not appear empty. For a
  // window that already has its page this only shows it and brings it forward.
  Result<void> show_window(const std::string& label) override {
    return with_window(label, [this](Window& w) {
      attach_page(w);
      gtk_widget_show_all(w.window);
      gtk_window_present(GTK_WINDOW(w.window));
    });
  }

  Result<void> hide_window(const std::string& label) override {
    return with_window(label, [](Window& w) { gtk_widget_hide(w.window); });
  }

  Result<void> focus_window(const std::string& label) override {
    return with_window(label, [this](Window& w) {
      // Presenting shows the window, so its page must be there.
      attach_page(w);
      gtk_window_present(GTK_WINDOW(w.window));
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }

  // Destroying runs on_destroy, which erases the entry that w refers to, so w must not be used
  // after this call. No close request is made: neither the window hook, nor closable, nor the
  // close watchers can stop it.
  Result<void> destroy_window(const std::string& label) override {
    return with_window(label, [](Window& w) { gtk_widget_destroy(w.window); });
  }

  void watch_close(const std::string& owner, const std::string& target, bool on) override {
    Window* w = find(target);
    if (w == nullptr) return;
    // A missing owner starts at 0. Two "on" and one "off" leave 1 and the page keeps the close; an
    // "off" with no "on" before it gives -1 and the entry is erased again.
    int& count = w->close_watchers[owner];
    count += on ? 1 : -1;
    if (count <= 0) w->close_watchers.erase(owner);
  }

  // The program's hook sees the event before the pages do. AppHandle::emit queues emit_to_pages
  // directly, so events from the back end do not reach this hook.
  Result<void> emit(const std::string& event, const Json& payload) override {
    if (page_event_hook_) page_event_hook_(event, payload);
    emit_to_pages(event, payload);
    return {};
  }

  // A window whose page is not made yet is skipped. No callback is given, so a script's result or
  // error is not reported.
  static void run_script(Window& w, const std::string& script) {
    if (w.view == nullptr) return;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // A page that does not listen for the event yet gets it when it does (`hold`).
  void emit_to_pages(const std::string& event, const Json& payload, bool hold = true) {
    // Built for the first window that takes the event and reused for the rest, so an event nobody
    // takes now costs no script.
    std::optional<std::string> script;
    for (auto& [label, w] : windows_) {
      if (!w.events.emit(event, payload, hold)) continue;
      if (!script) script = event_script(event, payload);
      run_script(w, *script);
    }
  }

  void listen(const std::string& window, const std::string& event, bool on) override {
    Window* w = find(window);
    if (w == nullptr) return;
    // A held event goes to this window alone, since each window keeps its own.
    if (auto held = w->events.listen(event, on)) {
      run_script(*w, event_script(held->name, held->payload));
    }
  }

  // Expects a link that the scope has already allowed, as on_decide_policy checks before calling.
  Result<void> open_link(const std::string& url) override {
    log(LogLevel::kInfo, "Opening link " + link_text(url));
    // The thread may run after the caller's string is gone, so it gets a copy of its own. Success
    // is returned before the handler has been tried.
    std::string copy = url;
    // The default handler's look-up and start can block; not on the UI thread.
    std::thread([this, copy] {
      // Runs on the new thread, so the log's write function has to accept calls from outside the
      // main thread.
      if (auto r = open_with_default_handler(copy); !r) log(LogLevel::kError, r.error().message());
    }).detach();
    return {};
  }

  std::optional<std::string> locale() override {
    return locale_from_env([](const char* name) { return std::getenv(name); });
  }

  Result<void> create_window(const WindowConfig& config) override;
  // The web view with its page, once per window: at creation, or at the first show of a window
  // that defers its page.
  void attach_page(Window& w);
  // Made with the first page, so a program whose windows all wait for a show starts no web
  // engine before that.
  WebKitWebContext* web_context();
  void start();
  // The configured icons for every window of the program: decoded on a thread, then set.
  void load_window_icons();
  void set_window_icons(GList* icons);
  void window_event(const std::string& label, WindowEvent::Kind kind, bool* prevent);
};

namespace {

// Holds the label and not a Window pointer, because a signal can arrive after the entry has been
// erased. The handlers that need the entry look it up and cope with finding none.
struct WindowLink {
  Core* core;
  std::string label;
};

void free_link(gpointer data, GClosure*) { delete static_cast<WindowLink*>(data); }

// Answers each request for the app's scheme. A foreign origin, an unknown path and an asset that
// fails to decompress all end as 404, but only the last is logged.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = in_app_origin(uri) ? find_asset(core->config_.assets,
                                                       webkit_uri_scheme_request_get_path(request))
                                          : nullptr;
  Result<std::string> body = asset != nullptr ? decompress(*asset) : fail("not found");
  if (!body) {
    if (asset != nullptr) core->log(LogLevel::kError, body.error().message());
    g_autoptr(GInputStream) empty = g_memory_input_stream_new();
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    return;
  }
  auto size = static_cast<gint64>(body->size());
  // g_bytes_new copies the body. WebKit may still be reading the stream after this function has
  // returned and the string is gone.
  g_autoptr(GBytes) bytes = g_bytes_new(body->data(), body->size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The temporary string supplies the terminating zero that the C function needs and lives until
  // the call is over.
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->mime == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  }
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
  // The response takes ownership of the headers, which is why they are not released here, unlike
  // the objects declared with g_autoptr.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// Decides where a page may go. Returning TRUE says the decision has been made here, FALSE leaves
// it to WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // Only the two navigation kinds carry a navigation action, so the cast below would be wrong for
  // a response decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && in_app_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the user clicked goes to its default handler when the open-link scope allows it.
  if (clicked && link_in_scope(core->config_.link_scope, uri)) {
    (void)core->open_link(uri);
  } else {
    core->log(LogLevel::kWarn,
              std::string(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "New window"
                                                                                : "Navigation") +
                  " refused: " + link_text(uri));
  }
  return TRUE;
}

// Entry point for commands from a page. The address is checked for each message, since it is the
// page loaded now that counts and not the one the window began with.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  Core* core = link->core;
  // The lookup fails when the window has been destroyed but a message from its page still arrives;
  // the sender then gets a refusal.
  Window* w = core->find(link->label);
  const char* page_uri = w != nullptr ? webkit_web_view_get_uri(w->view) : nullptr;
  if (page_uri == nullptr || !in_app_origin(page_uri)) {
    core->log(LogLevel::kWarn, "Command refused from outside the app's origin");
    webkit_script_message_reply_return_error_message(reply, "command refused");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid command message");
    return TRUE;
  }
  g_autofree char* text = jsc_value_to_string(value);
  std::string message = text;
  // The answer can come long after this handler returns, so the context and the reply are both
  // kept alive by a reference of their own.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // Left unanswered (no-answer commands), the reply stays referenced: the call stays pending.
  Responder responder([core, reply, context](std::string json) {
    // A command may answer from another thread, while WebKit objects are used on the main one, so
    // the answer is queued. The task gives back both references taken above, which cover exactly
    // one answer.
    core->post([reply, context, json = std::move(json)] {
      g_autoptr(JSCValue) result = jsc_value_new_string(context, json.c_str());
      webkit_script_message_reply_return_value(reply, result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  core->dispatcher_.dispatch(link->label, message, std::move(responder));
  return TRUE;
}

// TRUE keeps the window open, FALSE lets GTK destroy it. The program's hook is asked first, then
// the closable setting, then pages that watch the close.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  Core* core = link->core;
  bool prevent = false;
  core->window_event(link->label, WindowEvent::Kind::kCloseRequested, &prevent);
  if (prevent) return TRUE;
  // Looked up only after the hook, which may itself have destroyed this window.
  Window* w = core->find(link->label);
  if (w == nullptr) return FALSE;
  if (!w->config.closable) return TRUE;
  // The watching pages now decide. The window stays until something closes it explicitly, for
  // instance through destroy_window.
  if (!w->close_watchers.empty()) {
    Json payload = Json::object();
    payload["label"] = link->label;
    // A close request is for now: a page that listens later must not act on an old one.
    core->emit_to_pages(kCloseRequested, payload, false);
    return TRUE;
  }
  return FALSE;
}

// The entry is erased before the hook runs, so a hook that asks for the window labels no longer
// finds this one. The link is still readable, because GTK frees the window's attached data only
// with the window object.
void on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  Core* core = link->core;
  core->windows_.erase(link->label);
  // A page that is gone cannot answer a close request. If its label stayed behind as a watcher,
  // the other windows could no longer be closed by the user.
  for (auto& [label, w] : core->windows_) w.close_watchers.erase(link->label);
  core->update_labels();
  core->window_event(link->label, WindowEvent::Kind::kDestroyed, nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Committed is the point where the new document replaces the old one, and with it the listeners
  // the old page had registered.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* link = static_cast<WindowLink*>(data);
  if (Window* w = link->core->find(link->label)) w->events.page_loaded();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  link->core->window_event(link->label, WindowEvent::Kind::kFocused, nullptr);
  // FALSE lets GTK's own focus handling run too; stopping the event here would upset its record of
  // the focused widget.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  link->core->window_event(link->label, WindowEvent::Kind::kUnfocused, nullptr);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  Window* w = link->core->find(link->label);
  if (w == nullptr) return FALSE;
  GdkRectangle old = w->frame;
  // Stored before the hooks run, as a hook may destroy the window and w with it. From {10, 10,
  // 800, 600} to {10, 10, 900, 600} only the width differs, so kResized is reported and kMoved is
  // not.
  w->frame = {event->x, event->y, event->width, event->height};
  if (old.x != event->x || old.y != event->y) {
    link->core->window_event(link->label, WindowEvent::Kind::kMoved, nullptr);
  }
  if (old.width != event->width || old.height != event->height) {
    link->core->window_event(link->label, WindowEvent::Kind::kResized, nullptr);
  }
  return FALSE;
}

// Done at realize because the underlying GDK window does not exist before then.
void on_realize(GtkWidget* widget, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  Window* w = link->core->find(link->label);
  if (w == nullptr) return;
  // What the window manager may offer; advisory, as most honour only some of it.
  int functions = GDK_FUNC_MOVE;
  if (w->config.resizable) functions |= GDK_FUNC_RESIZE;
  if (w->config.minimizable) functions |= GDK_FUNC_MINIMIZE;
  // Maximizing changes the size, so a window of fixed size does not offer it even when maximizable
  // is set.
  if (w->config.maximizable && w->config.resizable) functions |= GDK_FUNC_MAXIMIZE;
  if (w->config.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

// Both the menu item and Ctrl+Q arrive here through "app.quit". Quitting ends the loop whatever
// holds are in place and sends the windows no close request.
void on_quit_activate(GSimpleAction*, GVariant*, gpointer data) {
  static_cast<Core*>(data)->log(LogLevel::kInfo, "Quit requested");
  g_application_quit(G_APPLICATION(static_cast<Core*>(data)->app_));
}

// Returns a bar that the caller has to put into a container, which then owns it.
GtkWidget* make_menu_bar(Core* core) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* top = gtk_menu_item_new_with_label(core->config_.product_name.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  gtk_actionable_set_action_name(GTK_ACTIONABLE(quit), "app.quit");
  // This only displays the shortcut beside the label. The key itself is bound to the action in
  // start().
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(quit))), GDK_KEY_q,
                            GDK_CONTROL_MASK);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return bar;
}

}  // namespace

// Without a hook *prevent keeps the caller's value. Only on_delete passes a pointer; for the other
// kinds a prevented close has no effect.
void Core::window_event(const std::string& label, WindowEvent::Kind kind, bool* prevent) {
  if (!window_hook_) return;
  WindowEvent event(kind, label);
  window_hook_(handle(), event);
  if (prevent != nullptr) *prevent = event.close_prevented();
}

Result<void> Core::create_window(const WindowConfig& config) {
  // Both checks come before any widget is made, so a refused configuration leaves nothing behind.
  if (find(config.label) != nullptr) return fail("a window labelled " + config.label + " exists");
  auto address = page_address(config.page);
  if (!address) return fail("Window page must belong to the app: " + config.page);

  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focus);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
  bool skip = config.skip_taskbar || accessory_;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), skip);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Only windows listed in the program's configuration get the menu, not ones created later under
  // other labels.
  bool configured = std::any_of(config_.windows.begin(), config_.windows.end(),
                                [&](const WindowConfig& c) { return c.label == config.label; });
  // Without a global menu bar the app's menu sits in the window, above the page, which keeps
  // its configured size.
  GtkWidget* bar = nullptr;
  if (config_.menu && configured && !accessory_) {
    bar = make_menu_bar(this);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(window), box);
  int menu_height = 0;
  // The bar takes its height from the window, so it is added to the sizes below. A 600-pixel page
  // under a 25-pixel bar gives a window 625 high.
  if (bar != nullptr) gtk_widget_get_preferred_height(bar, nullptr, &menu_height);

  if (config.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(window), config.size.width,
                                config.size.height + menu_height);
    if (config.max_size) {
      GdkGeometry hints{};
      hints.max_width = config.max_size->width;
      hints.max_height = config.max_size->height + menu_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MAX_SIZE);
    }
  } else {
    // No size is set here: a fixed window shrinks to what its contents ask for, and attach_page
    // makes the view ask for the configured size.
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  }

  // One link per window, freed with it.
  auto* window_link = new WindowLink{this, config.label};
  // Several handlers share this link, so it is tied to the window and not to one connection. It
  // also has to last through the destroy signal, where on_destroy still reads the label.
  g_object_set_data_full(G_OBJECT(window), "wm-window-link", window_link,
                         [](gpointer p) { delete static_cast<WindowLink*>(p); });
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), window_link);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), window_link);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), window_link);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), window_link);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), window_link);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), window_link);

  // The entry must be complete before a page is attached or the window shown: attach_page reads
  // the configuration and address from it, and on_realize finds its settings through it.
  Window& w = windows_[config.label];
  w.config = config;
  w.address = *address;
  w.window = window;
  w.box = box;
  update_labels();

  // Shows the contents but not the window, so a hidden window is ready to be presented.
  gtk_widget_show_all(box);
  // A visible window gets its page now. A hidden one loads in the background unless
  // page_on_first_show is set, in which case show_window or focus_window makes the page.
  if (config.visible || !config.page_on_first_show) attach_page(w);
  if (config.visible) gtk_widget_show_all(window);
  return {};
}

void Core::attach_page(Window& w) {
  // Makes repeated calls harmless, since each show and each focus comes through here.
  if (w.view != nullptr) return;
  const WindowConfig& config = w.config;
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  std::string bridge = bridge_script(config.label);
  // The bridge runs before the page's own scripts, so those can rely on it. It goes into the top
  // frame only; embedded frames do not get it.
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  // The part after "::" selects messages by handler name and has to equal kMessageHandler, or no
  // command arrives. This connection owns a link of its own and frees it when it goes.
  g_signal_connect_data(content, "script-message-with-reply-received::wm",
                        G_CALLBACK(on_script_message), new WindowLink{this, config.label},
                        free_link, GConnectFlags(0));

  // WebKit accepts the context and the content manager only while the view is being constructed,
  // hence g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                            "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                        new WindowLink{this, config.label}, free_link, GConnectFlags(0));
  if (!config.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view));

  // A size request is a lower limit. A resizable window gets its minimum size, or 1 by 1 so that
  // it can shrink freely; a fixed one of 400 by 300 asks for exactly that and GTK sizes the window
  // around it.
  Size request = config.resizable ? config.min_size.value_or(Size{1, 1}) : config.size;
  gtk_widget_set_size_request(GTK_WIDGET(view), request.width, request.height);
  gtk_box_pack_start(GTK_BOX(w.box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view));
  // Set before loading, since script calls and message handling go through w.view. The load comes
  // last, when the policy handler that has to approve this first navigation is connected.
  w.view = view;
  webkit_web_view_load_uri(view, w.address.c_str());
}

// One context serves all pages, so the scheme is registered once. This must happen before a view
// loads an address of that scheme.
WebKitWebContext* Core::web_context() {
  if (web_ != nullptr) return web_;
  web_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_, std::string(kAppScheme).c_str(), serve_asset, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_);
  // Pages under the scheme then count as a secure context, as https pages do, which some web
  // features require.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  return web_;
}

// Runs at each activation of the application; started_ tells the first from the later ones.
void Core::start() {
  if (started_) {
    // A second launch lands here: bring the first instance's window forward.
    for (auto& [label, w] : windows_) {
      // Only one window is raised: the first visible one in label order, as the map is sorted.
      if (gtk_widget_get_visible(w.window)) {
        gtk_window_present(GTK_WINDOW(w.window));
        break;
      }
    }
    return;
  }
  started_ = true;
  if (primary_start_) primary_start_();

  // The reference held here ends with the function; the application's action map keeps its own.
  g_autoptr(GSimpleAction) quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_activate), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  if (config_.menu) {
    const char* accels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(app_, "app.quit", accels);
  }

  load_window_icons();
  if (config_.tray) {
    auto self = self_.lock();
    tray_ = std::make_unique<Tray>(*config_.tray, [self](const TrayEvent& event) {
      if (self->tray_hook_) self->tray_hook_(self->handle(), event);
    });
    if (auto r = tray_->start(); !r) log(LogLevel::kError, r.error().message());
    // The status item keeps the program alive with every window hidden or closed.
    g_application_hold(G_APPLICATION(app_));
  }
  for (const auto& config : config_.windows) {
    // A window that cannot be made is logged and the remaining ones are still tried.
    if (auto r = create_window(config); !r) log(LogLevel::kError, r.error().message());
  }
  // Comes last so that the hook finds the configured windows and the tray in place.
  if (setup_) setup_(handle());
}

// The PNGs are decoded on a thread and GTK gets them when the main loop is next idle, which is
// while the web process loads the first page rather than before the window is made. GTK gets one
// picture per size up to kLargestWindowIcon: given the larger ones and the second picture of a
// size (a smaller icon's double) too, it took the main thread 40 ms to send them, and the sizes
// after the first that passed the property's limit were left out.
void Core::load_window_icons() {
  if (config_.icons.empty()) return;
  icon_loader_ = std::thread([this] {
    GList* list = nullptr;
    std::set<std::pair<int, int>> sizes;
    // Collected here and logged from the queued task, so they reach the log on the main thread.
    std::vector<std::string> warnings;
    for (const Asset& asset : config_.icons) {
      auto png = decompress(asset);
      if (!png) {
        warnings.push_back("Window icon " + std::string(asset.path) + ": " + png.error().message());
        continue;
      }
      g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      g_autoptr(GError) error = nullptr;
      // Closing is part of decoding: an incomplete picture can pass the write and fail only at the
      // close. Both therefore have to succeed before the picture is used.
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                  &error) &&
          gdk_pixbuf_loader_close(loader, &error)) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        const int width = gdk_pixbuf_get_width(pixbuf);
        const int height = gdk_pixbuf_get_height(pixbuf);
        // The size test comes first, so an oversized picture is not recorded. Of 512, 256 and
        // again 256 pixels square, the first is too large, the second is kept and the third is
        // dropped because emplace finds its size present.
        if (std::max(width, height) <= kLargestWindowIcon && sizes.emplace(width, height).second) {
          // The loader owns the picture and is released at the end of this round, so the list
          // needs its own reference.
          list = g_list_append(list, g_object_ref(pixbuf));
        }
      } else {
        warnings.push_back("Window icon " + std::string(asset.path) + ": " +
                           (error != nullptr ? error->message : "not a PNG"));
        // GdkPixbuf warns about a loader that is released without being closed.
        gdk_pixbuf_loader_close(loader, nullptr);
      }
    }
    // Shared, as the task is copied; freed with the last copy, run or not.
    std::shared_ptr<GList> pixbufs(list, [](GList* l) { g_list_free_full(l, g_object_unref); });
    post([this, pixbufs, warnings = std::move(warnings)] {
      for (const auto& warning : warnings) log(LogLevel::kWarn, warning);
      set_window_icons(pixbufs.get());
    });
  });
}

// An empty list leaves the icons as they are. GTK takes its own references, so the caller may free
// the list afterwards.
void Core::set_window_icons(GList* icons) {
  if (icons == nullptr) return;
  gtk_window_set_default_icon_list(icons);
  // GTK gives the default only to windows made after it.
  for (auto& [label, w] : windows_) gtk_window_set_icon_list(GTK_WINDOW(w.window), icons);
}

void AppHandle::post(std::function<void()> task) const { core_->post(std::move(task)); }

// Nobody waits for the thread. If it is still running when the loop ends, the process ends under
// it.
void AppHandle::spawn(std::function<void()> task) const { std::thread(std::move(task)).detach(); }

void AppHandle::quit() const {
  Core* core = core_.get();
  core->post([core] { g_application_quit(G_APPLICATION(core->app_)); });
}

namespace {

// Shared path of the four window calls. The label is copied into the task because the caller's
// string may be gone when a queued task runs.
Result<void> window_op(Core* core, const std::string& label,
                       Result<void> (Core::*op)(const std::string&)) {
  return core->on_main_or_post([core, label, op] { return (core->*op)(label); });
}

}  // namespace

// The reference can be read from any thread, since nothing changes the configuration after
// construction.
const AppConfig& AppHandle::config() const { return core_->config_; }

std::vector<std::string> AppHandle::window_labels() const {
  std::lock_guard guard(core_->labels_lock_);
  return core_->labels_;
}

Result<void> AppHandle::show_window(const std::string& label) const {
  return window_op(core_.get(), label, &Core::show_window);
}

Result<void> AppHandle::hide_window(const std::string& label) const {
  return window_op(core_.get(), label, &Core::hide_window);
}

Result<void> AppHandle::focus_window(const std::string& label) const {
  return window_op(core_.get(), label, &Core::focus_window);
}

Result<void> AppHandle::close_window(const std::string& label) const {
  // Destroys the window outright, so unlike the user's close button it cannot be refused by a hook
  // or a page.
  return window_op(core_.get(), label, &Core::destroy_window);
}

void AppHandle::set_accessory() const {
  Core* core = core_.get();
  (void)core->on_main_or_post([core]() -> Result<void> {
    // Windows made later read this flag in create_window; the loop below adjusts those that
    // already exist.
    core->accessory_ = true;
    // GTK would otherwise end the application once its last window is gone.
    g_application_hold(G_APPLICATION(core->app_));
    for (auto& [label, w] : core->windows_) {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), TRUE);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), TRUE);
      GtkWidget* box = gtk_bin_get_child(GTK_BIN(w.window));
      // The returned list is a copy, so destroying a menu bar during the walk does not disturb it.
      // Only the list is freed, not the widgets.
      GList* children = gtk_container_get_children(GTK_CONTAINER(box));
      for (GList* c = children; c != nullptr; c = c->next) {
        if (GTK_IS_MENU_BAR(c->data)) gtk_widget_destroy(GTK_WIDGET(c->data));
      }
      g_list_free(children);
    }
    return {};
  });
}

Result<void> AppHandle::emit(const std::string& event, const Json& payload) const {
  // The name is checked on the caller's thread, so a bad one is reported directly. Everything
  // after that is queued, even on the main thread, which keeps events in the order of the calls.
  if (!valid_event_name(event)) return fail("invalid event name: " + event);
  Core* core = core_.get();
  core->post([core, event, payload] { core->emit_to_pages(event, payload); });
  return {};
}

void AppHandle::set_tray_item_label(const std::string& id, const std::string& label) const {
  Core* core = core_.get();
  core->post([core, id, label] {
    // Tested inside the task, because the tray is made in start() on the main thread and may not
    // exist, or not be configured at all.
    if (core->tray_) core->tray_->set_label(id, label);
  });
}

void AppHandle::set_tray_icon(const std::string& name) const {
  Core* core = core_.get();
  core->post([core, name] {
    if (core->tray_) core->tray_->set_icon(name);
  });
}

void AppHandle::set_tray_title(const std::string& title) const {
  Core* core = core_.get();
  core->post([core, title] {
    if (core->tray_) core->tray_->set_title(title);
  });
}

Result<void> AppHandle::notify(const Notification& notification) const {
  Notification n = notification;
  // Without a name of its own the notification carries the application id.
  if (n.app_name.empty()) n.app_name = core_->config_.id;
  // The qualification is needed: a plain notify would name this member function. The call runs on
  // the caller's thread and is not queued.
  return shell::notify(n);
}

Result<void> AppHandle::reveal(const std::string& path) const { return shell::reveal(path); }

Result<void> AppHandle::launch(const std::vector<std::string>& argv) const {
  return shell::launch(argv);
}

Result<void> AppHandle::open_link(const std::string& url) const {
  return shell::open_link(core_->config_.link_scope, url);
}

std::optional<std::string> AppHandle::locale() const { return core_->locale(); }

namespace {

// Carries one answer from the dialog to the thread waiting for it. The response and the destroy
// signal both run on the main thread, so a plain flag is enough.
struct DialogWait {
  std::promise<DialogAnswer> answer;
  bool answered = false;
  std::string ok_label;
  std::string cancel_label;

  void answer_once(const DialogAnswer& value) {
    // A promise throws when it is set twice, and a button press leads here twice: first from the
    // response, then from the destroy it causes.
    if (answered) return;
    answered = true;
    answer.set_value(value);
  }
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<DialogWait*>(data);
  // Stays at its defaults when the dialog is dismissed without a button, for example by closing
  // its window.
  DialogAnswer answer;
  if (response == GTK_RESPONSE_OK) {
    answer.button = DialogAnswer::Button::kOk;
    answer.label = wait->ok_label;
  } else if (response == GTK_RESPONSE_CANCEL) {
    answer.button = DialogAnswer::Button::kCancel;
    answer.label = wait->cancel_label;
  }
  // The answer must precede the destroy, whose handler would otherwise report the default answer
  // in place of the button pressed.
  wait->answer_once(answer);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void AppHandle::message_dialog(MessageDialog dialog,
                               std::function<void(DialogAnswer)> on_answer) const {
  auto wait = std::make_shared<DialogWait>();
  wait->ok_label = dialog.ok_label;
  wait->cancel_label = dialog.cancel_label.value_or("");
  // The future is taken before the dialog is queued, and the thread sleeps until a signal handler
  // sets the answer. The caller returns at once, and on_answer runs outside the main thread.
  std::thread([answer = wait->answer.get_future(), on_answer = std::move(on_answer)]() mutable {
    on_answer(answer.get());
  }).detach();
  Core* core = core_.get();
  core->post([core, wait, dialog = std::move(dialog)] {
    GtkMessageType type = dialog.kind == DialogKind::kError     ? GTK_MESSAGE_ERROR
                          : dialog.kind == DialogKind::kWarning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
    // Ends up as the last visible window in label order, or null, which gives a dialog without a
    // parent.
    GtkWindow* parent = nullptr;
    for (auto& [label, w] : core->windows_) {
      if (gtk_widget_get_visible(w.window)) parent = GTK_WINDOW(w.window);
    }
    // The text is passed through "%s" so that a percent sign in a title is not read as a format.
    GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                             dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    // Labels are shown as given: an underscore is no mnemonic marker here.
    if (dialog.cancel_label) {
      gtk_button_set_use_underline(
          GTK_BUTTON(gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label->c_str(),
                                           GTK_RESPONSE_CANCEL)),
          FALSE);
    }
    gtk_button_set_use_underline(GTK_BUTTON(gtk_dialog_add_button(
                                     GTK_DIALOG(widget), dialog.ok_label.c_str(), GTK_RESPONSE_OK)),
                                 FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    // The wait object lives as long as the dialog.
    g_object_set_data_full(G_OBJECT(widget), "wm-dialog-wait",
                           new std::shared_ptr<DialogWait>(wait),
                           [](gpointer p) { delete static_cast<std::shared_ptr<DialogWait>*>(p); });
    // The plain pointer stays valid because the shared pointer attached to the dialog is released
    // only with the dialog itself.
    g_signal_connect(widget, "response", G_CALLBACK(on_dialog_response), wait.get());
    // Destroyed with its parent before any answer: that is a close.
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<DialogWait*>(data)->answer_once(DialogAnswer{});
                     }),
                     wait.get());
    gtk_widget_show_all(widget);
    gtk_window_present(GTK_WINDOW(widget));
  });
}

App::App(AppConfig config) : core_(std::make_shared<Core>(std::move(config))) {
  // A separate step, since the shared pointer does not exist while Core's constructor runs.
  // handle() depends on it.
  core_->self_ = core_;
}

App::~App() = default;

void App::command(std::string name, CommandHandler handler) {
  core_->dispatcher_.add(std::move(name), std::move(handler));
}

// Like the setters below, this stores the hook without a lock, so the hooks belong in place before
// run() starts the loop.
void App::on_primary_start(std::function<void()> hook) { core_->primary_start_ = std::move(hook); }

void App::on_setup(std::function<void(AppHandle)> hook) { core_->setup_ = std::move(hook); }

void App::on_window_event(std::function<void(AppHandle, WindowEvent&)> hook) {
  core_->window_hook_ = std::move(hook);
}

void App::on_tray_event(std::function<void(AppHandle, const TrayEvent&)> hook) {
  core_->tray_hook_ = std::move(hook);
}

void App::on_page_event(std::function<void(const std::string&, const Json&)> hook) {
  core_->page_event_hook_ = std::move(hook);
}

void App::set_log(LogSink log) { core_->log_ = std::move(log); }

void App::on_before_exit(std::function<void()> hook) { core_->before_exit_ = std::move(hook); }

void App::run(int argc, char** argv) {
  Core* core = core_.get();
  // Repeated here in case the App was constructed on another thread; on_main() compares against
  // this value.
  core->main_thread_ = std::this_thread::get_id();
  core->app_ = gtk_application_new(core->config_.id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // GApplication emits this in the first instance at its launch and again when a second launch
  // hands over to it.
  g_signal_connect_swapped(core->app_, "activate", G_CALLBACK(+[](Core* c) { c->start(); }), core);
  int status = g_application_run(G_APPLICATION(core->app_), argc, argv);
  // Called explicitly because the process ends without running destructors, which would leave the
  // icon folder on disk.
  if (core->tray_) core->tray_->stop();
  // The hook comes before the flushes so that what it logs or prints is still written. _exit
  // flushes neither C++ nor C streams, so both are flushed by hand.
  if (core->before_exit_) core->before_exit_();
  if (core->log_.flush) core->log_.flush();
  std::cout.flush();
  std::fflush(nullptr);
  // At once: threads the program spawned may still run, and static destructors must not pull
  // their state away.
  ::_exit(status);
}

}  // namespace wm::shell
