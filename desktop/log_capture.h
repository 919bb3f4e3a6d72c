#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/json_log.h"

// For tests: the process's desktop log, started once into a folder of its own; tests read the
// messages logged since their mark.
namespace wm::desktop {

class LogCapture {
 public:
  // The first call starts the log under `bundle_id`; later calls return the same capture.
  static LogCapture& get(std::string_view bundle_id = "com.zarn.test") {
    static LogCapture capture{bundle_id};
    return capture;
  }
  size_t mark() { return all().size(); }
  std::vector<std::string> since(size_t mark) {
    auto lines = all();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end()};
  }

 private:
  explicit LogCapture(std::string_view bundle_id) {
    std::string pattern = (std::filesystem::temp_directory_path() / "desktop-log-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    LogSettings settings;
    settings.folder = folder_;
    settings.bundle_id = std::string(bundle_id);
    settings.base = "desktop-test";
    settings.to_stdout = false;
    start_desktop_log(settings);
  }
  // The log may still write at exit: into the removed file, which nobody reads any more.
  ~LogCapture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::vector<std::string> all() {
    std::ifstream in(folder_ / "desktop-test_rCURRENT.json");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line)["message"].get<std::string>());
    }
    return out;
  }
  std::filesystem::path folder_;
};

}  // namespace wm::desktop
