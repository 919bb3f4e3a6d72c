/*
 * Builds a status-bar item from a TrayConfig and changes its label, icon or title later. start()
 * writes the PNGs into a fresh folder first, because the indicator is created with that folder and
 * finds its icons there by name. Clicks on menu items travel through a small heap link to the
 * callback stored in the Tray. stop() removes only the icon folder and also runs from the
 * destructor.
 */
#include "window-shell/tray_linux.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace wm::shell {

namespace {

// Owned by the signal connection and deleted with it. on_event points into the Tray itself, so the
// Tray must stay alive while its menu items can be activated.
struct ItemLink {
  std::string id;
  std::function<void(const TrayEvent&)>* on_event;
};

}  // namespace

Tray::Tray(TrayConfig config, std::function<void(const TrayEvent&)> on_event)
    : config_(std::move(config)), on_event_(std::move(on_event)) {}

Tray::~Tray() { stop(); }

Result<void> Tray::start() {
  // The icons go where only this user can replace them: the item hands their folder to the
  // status bar, which loads whatever file has the icon's name.
  const char* runtime = g_get_user_runtime_dir();
  std::string base = runtime != nullptr && std::filesystem::is_directory(runtime)
                         ? std::string(runtime)
                         : std::filesystem::temp_directory_path().string();
  // mkdtemp replaces the six X in place, so the string holds the real folder name afterwards.
  std::string pattern = base + "/wm-tray-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail("Failed to create the tray icon folder");
  // Set only once the folder exists, so stop() has nothing to remove after a failed mkdtemp. When
  // a later step fails, the destructor still cleans up.
  icon_dir_ = pattern;
  ::chmod(icon_dir_.c_str(), 0700);
  for (const auto& icon : config_.icons) {
    std::ofstream out(icon_dir_ + "/" + icon.name + ".png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(icon.png.data()),
              static_cast<std::streamsize>(icon.png.size()));
    // A file that could not be opened also ends up here, since writing to it leaves the stream
    // failed.
    if (!out) return fail("Failed to write tray icon " + icon.name);
  }

  indicator_ =
      app_indicator_new_with_path(config_.id.c_str(), config_.icon.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
  menu_ = gtk_menu_new();
  for (const auto& item : config_.menu) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.separator) {
      auto* link = new ItemLink{item.id, &on_event_};
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* l = static_cast<ItemLink*>(data);
            if (*l->on_event) (*l->on_event)(TrayEvent{TrayEvent::Kind::kMenuClick, l->id});
          }),
          link, [](gpointer data, GClosure*) { delete static_cast<ItemLink*>(data); },
          GConnectFlags(0));
      // Separators are left out, so set_label cannot reach them. If two items share an id, the
      // later one is kept.
      items_[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  if (!config_.title.empty()) app_indicator_set_title(indicator_, config_.title.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// Clearing the name makes a second call do nothing. The error_code form of remove_all reports
// failure without throwing, which matters because the destructor calls this.
void Tray::stop() {
  if (!icon_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(icon_dir_, ignored);
    icon_dir_.clear();
  }
}

// An unknown id is ignored, as is any id before start() has filled the map.
void Tray::set_label(const std::string& id, const std::string& label) {
  auto it = items_.find(id);
  if (it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
}

void Tray::set_icon(const std::string& name) {
  // The name is the icon file's name without ".png". It is passed a second time as the icon's
  // description.
  if (indicator_ != nullptr) app_indicator_set_icon_full(indicator_, name.c_str(), name.c_str());
}

void Tray::set_title(const std::string& title) {
  if (indicator_ != nullptr) app_indicator_set_title(indicator_, title.c_str());
}

}  // namespace wm::shell
