#pragma once

#include <optional>
#include <string>

namespace wm::shell {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// One window. What the window system cannot express (maximizable, minimizable on most X11
// window managers) is advisory.
struct WindowConfig {
  std::string label;
  std::string page = "index.html";
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool file_drop = true;
  bool skip_taskbar = false;
  // A hidden window whose web view and page are made at its first show and kept after: no web
  // process runs for it until then.
  bool page_on_first_show = false;
};

}  // namespace wm::shell
