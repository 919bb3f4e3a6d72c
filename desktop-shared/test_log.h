/*
 * Lets tests check what the code under test has logged. LogCapture starts the desktop log in a new
 * temporary folder and reads the file back on every query. A test takes a mark, runs its action,
 * and passes the lines since that mark to count or in_order. The log is shared by the whole
 * process, so the marks are what keeps tests apart.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shared/json_log.h"

namespace wm::desktop {

// The process log of a test program, started once into a folder of its own; tests read the
// messages logged since their mark.
class LogCapture {
 public:
  // Only the first call's arguments take effect; later calls get the same capture whatever they
  // pass.
  static LogCapture& get(std::string_view bundle_id, std::string_view base) {
    static LogCapture capture(bundle_id, base);
    return capture;
  }
  size_t mark() { return all().size(); }
  std::vector<std::string> since(size_t mark) {
    auto lines = all();
    // The min keeps a mark beyond the end from running past the vector; it gives an empty result.
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end()};
  }

 private:
  LogCapture(std::string_view bundle_id, std::string_view base) : base_(base) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (base_ + "-log-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer.
    folder_ = ::mkdtemp(pattern.data());
    LogSettings settings;
    settings.folder = folder_;
    settings.bundle_id = std::string(bundle_id);
    settings.base = base_;
    settings.to_stdout = false;
    start_desktop_log(settings);
  }
  std::vector<std::string> all() {
    std::ifstream in(folder_ / (base_ + "_rCURRENT.json"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Each line must be a JSON object with a text "message"; anything else throws and fails the
      // test.
      out.push_back(nlohmann::json::parse(line)["message"].get<std::string>());
    }
    return out;
  }
  std::string base_;
  std::filesystem::path folder_;
};

// Counts lines equal to `text`, not lines that contain it.
inline size_t count(const std::vector<std::string>& lines, std::string_view text) {
  return std::count(lines.begin(), lines.end(), text);
}

// Whether `expected` appear among `lines` in this order, other lines between them.
inline testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                         const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const auto& line : expected) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) {
      return testing::AssertionFailure()
             << "missing or out of order: " << line << "\nin " << testing::PrintToString(lines);
    }
    // Moves past the match, so a line expected twice must be there twice: {a, a} is not found in
    // {a, b}.
    ++at;
  }
  return testing::AssertionSuccess();
}

}  // namespace wm::desktop
