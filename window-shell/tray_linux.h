#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/result.h"
#include "window-shell/window_shell.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace wm::shell {

// The status-bar item: a StatusNotifierItem with a dbusmenu menu. Main thread only.
class Tray {
 public:
  Tray(TrayConfig config, std::function<void(const TrayEvent&)> on_event);
  ~Tray();

  // Writes the icons into a private folder and registers the item.
  Result<void> start();
  void stop();
  void set_label(const std::string& id, const std::string& label);
  void set_icon(const std::string& name);
  void set_title(const std::string& title);

 private:
  TrayConfig config_;
  std::function<void(const TrayEvent&)> on_event_;
  std::string icon_dir_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
};

}  // namespace wm::shell
