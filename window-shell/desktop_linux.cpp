/*
 * Carries out the desktop services on Linux through GLib, GIO and libnotify. Each service is a
 * plain call that waits for its outcome and turns a GError into an Error with some context. reveal
 * builds on file_uri and falls back to launch, and open_link checks the scope before it goes on to
 * open_with_default_handler. Only notify keeps state between calls: the notifications that can
 * still be replaced, under a lock.
 */
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "window-shell/desktop.h"
#include "window-shell/scope.h"

namespace wm::shell {

namespace {

// For a reference kept past its scope (in a container), where g_autoptr cannot go.
struct GUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GUnref>;

// Takes a null error as well, since some calls can fail without setting one.
Error gerror(const GError* error, const std::string& what) {
  return Error(what + ": " + (error != nullptr ? error->message : "unknown error"));
}

}  // namespace

Result<void> notify(const Notification& notification) {
  // Held for the whole call, because the map and the application name in libnotify are shared by
  // the process.
  static std::mutex lock;
  // The last notification of each replace key: showing it again reuses its server id.
  static auto* const shown = new std::map<std::string, GRef<NotifyNotification>>;
  std::lock_guard guard(lock);
  // The library is initialised by the first call that gets through; later calls with another
  // sender change just the name, on the line after this block.
  if (!notify_is_initted() && !notify_init(notification.app_name.c_str())) {
    return fail("Failed to reach the notification service");
  }
  notify_set_app_name(notification.app_name.c_str());
  // Stays false when the server reports no capabilities, and the body is then sent as it is. With
  // markup, "<b>x</b> & more" goes out as "&lt;b&gt;x&lt;/b&gt; &amp; more".
  bool markup = false;
  if (GList* caps = notify_get_server_caps()) {
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
  }
  // A server that reads markup would take "<b>" in a text from outside as formatting.
  g_autofree char* body = markup ? g_markup_escape_text(notification.body.c_str(), -1)
                                 : g_strdup(notification.body.c_str());
  const char* icon = notification.icon.empty() ? nullptr : notification.icon.c_str();
  GRef<NotifyNotification> note;
  if (auto kept = shown->find(notification.replaces);
      !notification.replaces.empty() && kept != shown->end()) {
    // Takes a second reference, so that note and the map own one each. Storing note under the same
    // key at the end releases the map's old one, and the count goes from 2 back to 1.
    note.reset(NOTIFY_NOTIFICATION(g_object_ref(kept->second.get())));
    notify_notification_update(note.get(), notification.title.c_str(), body, icon);
  } else {
    note.reset(notify_notification_new(notification.title.c_str(), body, icon));
  }
  g_autoptr(GError) error = nullptr;
  if (!notify_notification_show(note.get(), &error)) {
    return fail(gerror(error, "Failed to show notification"));
  }
  // Reached after a successful show, so a new notification that failed is not kept for reuse.
  if (!notification.replaces.empty()) (*shown)[notification.replaces] = std::move(note);
  return {};
}

std::string file_uri(const std::string& path) {
  // An empty path names no file (and makes absolute() throw).
  if (path.empty()) return {};
  std::error_code error;
  std::string absolute = std::filesystem::absolute(path, error).lexically_normal().string();
  if (error) return {};
  g_autofree char* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  return uri != nullptr ? std::string(uri) : std::string();
}

Result<void> launch(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("Nothing to launch");
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the call, and GLib does not write to
  // them despite the non-const type.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself: no zombie per launch.
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    return fail(gerror(error, "Failed to launch " + argv.front()));
  }
  // Success means that the program was started; its exit status is not looked at.
  return {};
}

Result<void> reveal(const std::string& path, const RevealOptions& options) {
  std::string uri = file_uri(path);
  if (uri.empty()) return fail("Not a local path: " + path);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    // The ^as in the call's format reads an array of strings up to a null pointer, so the last
    // element is required.
    const char* uris[] = {uri.c_str(), nullptr};
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, options.timeout_ms, nullptr, &error);
    if (reply != nullptr) return {};
  }
  // Reached without a session bus, on an error reply or after the timeout. For /home/a/b.txt the
  // opener gets /home/a.
  std::string folder = std::filesystem::absolute(path).lexically_normal().parent_path().string();
  return with_context(launch({options.opener, folder}), "Failed to open the folder of " + path);
}

Result<void> open_with_default_handler(const std::string& url) {
  g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
  if (scheme == nullptr) return fail("Not a link: " + link_text(url));
  g_autoptr(GAppInfo) app = g_app_info_get_default_for_uri_scheme(scheme);
  if (app == nullptr) return fail("No application handles " + std::string(scheme) + " links");
  // A list of one element on the stack: GIO just reads it during the call, so there is nothing to
  // free.
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_uris(app, &uris, nullptr, &error)) {
    return fail(gerror(error, "Failed to open " + link_text(url)));
  }
  return {};
}

// The scope is checked first, because the next step accepts any scheme that has an application
// registered for it.
Result<void> open_link(std::string_view scope, const std::string& url) {
  if (!link_in_scope(scope, url))
    return fail("link not allowed by the open-link scope: " + link_text(url));
  return open_with_default_handler(url);
}

}  // namespace wm::shell
