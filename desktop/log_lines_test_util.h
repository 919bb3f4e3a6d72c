#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// For tests: questions about the log lines a LogCapture returns.
namespace wm::desktop {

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
    ++at;
  }
  return testing::AssertionSuccess();
}

}  // namespace wm::desktop
