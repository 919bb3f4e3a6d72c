// What the tray's fuzz targets run against: a surface that shows nothing and always succeeds,
// a clock that never waits, and a locale folder with the tray's texts.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "desktop/locale_texts.h"
#include "tray/surface.h"

namespace wm::tray {

class NullSurface : public Surface {
 public:
  void set_item_label(const std::string&, const std::string&) override {}
  void set_icon(const std::string& name) override { icon = name; }
  Result<void> notify(const shell::Notification&) override { return {}; }
  Result<void> reveal(const std::string&) override { return {}; }
  Result<void> launch(const std::vector<std::string>&) override { return {}; }
  std::optional<std::string> locale() override { return "en-US"; }

  std::string icon;
};

struct FuzzTray {
  std::shared_ptr<NullSurface> surface = std::make_shared<NullSurface>();
  TrayEnv env;
};

// Made on first use and kept until the process ends; its folder goes at exit.
inline FuzzTray& fuzz_tray() {
  static FuzzTray* const tray = [] {
    static std::string folder =
        (std::filesystem::temp_directory_path() / "tray-fuzz-XXXXXX").string();
    if (!::mkdtemp(folder.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(folder); });
    const auto locales = std::filesystem::path(folder) / "_up_" / desktop::kLocaleDataFolder;
    std::filesystem::create_directories(locales);
    std::ofstream(locales / "en.json") << R"({"Tray":{
        "CONNECTED_STATUS":"Connected","NOT_CONNECTED_STATUS":"Not connected",
        "LIMITED_CONNECTIVITY_STATUS":"Limited","CONNECTING_STATUS":"Connecting",
        "CONNECTED_BODY":"In","NOT_CONNECTED_BODY":"Out","LIMITED_CONNECTIVITY_BODY":"Partly",
        "ARCHIVE_GENERATE_STATUS_COMPLETED_TITLE":"Done",
        "ARCHIVE_GENERATE_STATUS_COMPLETED_BODY":"At "}})";
    // Translation failures would go here: a stream without a buffer drops them.
    static std::ostream errors(nullptr);
    auto* made = new FuzzTray;
    made->env.surface = [surface = made->surface]() -> std::shared_ptr<Surface> { return surface; };
    made->env.resource_folder = [] { return std::optional<std::filesystem::path>(folder); };
    made->env.working_folder = [] { return std::optional<std::filesystem::path>(); };
    made->env.sleep = [](std::chrono::milliseconds) {};
    made->env.errors = &errors;
    return made;
  }();
  return *tray;
}

}  // namespace wm::tray
