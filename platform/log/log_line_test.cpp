/*
 * Checks the exact text of a log line in several time zones, then captures standard error in a
 * file to see what really gets written.
 */
#include "platform/log/log_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "common/testing/temp_folder.h"
#include "common/testing/time_zone.h"

namespace wm::platform {
namespace {

using namespace std::chrono;

TEST(PlatformLogLine, LocalTimeMillisecondsAndProcessId) {
  // 2023-11-14T22:13:20.005Z
  const auto time = system_clock::time_point(milliseconds(1700000000005));
  // Both other zones are offset by a half hour: 22:13 plus 5:30 is 03:43 the next day, and minus
  // 3:30 is 18:43. The braces and "%s" have to come through untouched.
  const struct {
    const char* zone;
    const char* line;
  } cases[] = {
      {"UTC", "2023-11-14 22:13:20.005 [42] text as it is: {} %s\n"},
      {"Asia/Kolkata", "2023-11-15 03:43:20.005 [42] text as it is: {} %s\n"},
      {"America/St_Johns", "2023-11-14 18:43:20.005 [42] text as it is: {} %s\n"},
  };
  for (const auto& c : cases) {
    test_support::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(format_log_line(time, 42, "text as it is: {} %s"), c.line) << c.zone;
  }
  test_support::ScopedTimeZone zone("UTC");
  // 5 plus 994 gives 999, the last millisecond before the second would change.
  EXPECT_EQ(format_log_line(time + milliseconds(994), 7, ""), "2023-11-14 22:13:20.999 [7] \n");
}

TEST(PlatformLogLine, OneWholeLineOnStandardError) {
  const test_support::TempFolder temp("wm-platform-log");
  const auto path = temp / "stderr";
  // Keeps the real standard error, so it can be put back before any later assertion reports a
  // failure.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  plog("started {} of {}", 1, "two");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  const std::string written = test_support::read_file(path);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d+)\] started 1 of two\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(written, match, line)) << written;
  EXPECT_EQ(match[1], std::to_string(::getpid()));
}

}  // namespace
}  // namespace wm::platform
