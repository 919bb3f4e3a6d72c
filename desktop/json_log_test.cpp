/*
 * Checks the JSON line format, the log folder paths, and the logger's filtering, rotation,
 * threading and failure handling. The logger tests share a fixture that supplies a temporary
 * folder and a settable clock, then read the current file back and parse each line. Tests that
 * depend on local time set the zone first. The process-wide logger is tested last, once for a
 * failed start in a child process and once installed for real.
 */
#include "desktop/json_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/testing/file_size_limit.h"
#include "common/testing/temp_folder.h"
#include "common/testing/time_zone.h"
#include "desktop/platform.h"

namespace wm::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using test_support::read_lines;

std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

system_clock::time_point at(int64_t unix_millis) {
  return system_clock::time_point(std::chrono::milliseconds(unix_millis));
}

TEST(JsonLogFormat, KeysInOrderAndValuesTyped) {
  // The time stamp follows the process's local zone, so without this the expected text would
  // depend on the machine.
  test_support::ScopedTimeZone zone("UTC");
  const std::string line =
      json_log_format(at(1700000000123), Level::Warn, 42, 77, "com.zarn.wendmereclient-ui", "hi");
  EXPECT_EQ(line, R"({"timestamp":"2023-11-14T22:13:20.123+00:00","level":"WARN","thread-id":42,)"
                  R"("process-id":77,"plugin-id":"com.zarn.wendmereclient-ui","message":"hi"})");
}

TEST(JsonLogFormat, OffsetOfTheLocalZone) {
  struct Case {
    const char* zone;
    const char* expected;
  };
  // Half-hour offsets on both sides of UTC check the minutes and the sign: 22:13:20 plus 5:30 is
  // 03:43:20 on the next day, and minus 3:30 is 18:43:20. The 5 ms check the zero padding.
  for (const Case& c : {Case{"UTC", "2023-11-14T22:13:20.005+00:00"},
                        Case{"Asia/Kolkata", "2023-11-15T03:43:20.005+05:30"},
                        Case{"America/St_Johns", "2023-11-14T18:43:20.005-03:30"}}) {
    test_support::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(rfc3339_local(at(1700000000005)), c.expected) << c.zone;
  }
}

TEST(JsonLogFormat, AwkwardMessagesStayOneValidLine) {
  // The explicit length 9 keeps the embedded NUL and what follows it; a plain literal would end at
  // "nul".
  const std::string messages[] = {"say \"hi\" \\ there", std::string("nul\0ctl\x01\x1f", 9),
                                  "line\nbreak\r\ttab", "bad \xff\xfe utf8 \xc3", "é ✓"};
  for (const auto& message : messages) {
    const std::string line = json_log_format(at(0), Level::Info, 1, 1, "id", message);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto parsed = nlohmann::json::parse(line);
    if (message.find('\xff') == std::string::npos) {
      EXPECT_EQ(parsed["message"], message);
    } else {
      // Each of the three bad bytes becomes its own U+FFFD (ef bf bd), including the lead byte c3
      // that ends the text without a continuation.
      EXPECT_EQ(parsed["message"], "bad \xef\xbf\xbd\xef\xbf\xbd utf8 \xef\xbf\xbd");
    }
  }
}

TEST(JsonLogFormat, ThreadIdIsSipHash13OfTheThreadNumber) {
  // Reference values: SipHash-1-3, zero keys, over the 8 little-endian bytes.
  EXPECT_EQ(siphash13_zero_keys(1), 2206609067086327257ULL);
  EXPECT_EQ(siphash13_zero_keys(2), 11876854719037224982ULL);
  EXPECT_EQ(siphash13_zero_keys(8), 2404222719611925354ULL);
}

TEST(LogDirectory, MacOsFolderUnderHome) {
  EXPECT_EQ(log_directory(Platform::MacOS, "/home/ann"), "/home/ann/Library/Logs/Wendmere Client/");
  // This home ends in a slash and the one above does not; the expected paths have exactly one
  // separator after it in both cases.
  EXPECT_EQ(log_directory(Platform::Windows, "/home/ann/"),
            "/home/ann/AppData\\Local\\Wendmere Client\\Logs\\");
  EXPECT_EQ(get_current_platform(), Platform::MacOS);
}

TEST(LogDirectoryDeathTest, PanicsWithExit101) {
  // EXPECT_EXIT runs the call in a child process, so the panic ends only the child; its exit code
  // and standard error are then checked.
  EXPECT_EXIT(log_directory(Platform::Linux, "/h"), testing::ExitedWithCode(101),
              "not yet implemented");
  EXPECT_EXIT(log_directory(Platform::Invalid, "/h"), testing::ExitedWithCode(101),
              "Platform Invalid. Cannot determine log path");
  EXPECT_EXIT(log_directory(Platform::MacOS, std::nullopt), testing::ExitedWithCode(101),
              "User Home directory not found for the platform");
}

struct Fixture : testing::Test {
  test_support::TempFolder temp{"json-log"};
  // Atomic because the logger calls the clock on whichever thread is writing.
  std::atomic<int64_t> now_millis{1700000000000};

  LogSettings settings(std::string bundle = "com.zarn.wendmereclient-ui") {
    LogSettings s;
    s.folder = temp.path() / "logs" / bundle;
    s.bundle_id = std::move(bundle);
    s.base = "wendmere-ui";
    s.to_stdout = false;
    // The clock captures the fixture, so a logger built from these settings must not be used after
    // the test ends.
    s.clock = [this] { return at(now_millis.load()); };
    return s;
  }
};

using JsonLoggerTest = Fixture;

TEST_F(JsonLoggerTest, LevelFilterAndPageLines) {
  auto logger = JsonLogger::start(settings());
  ASSERT_TRUE(logger) << logger.error().full();
  (*logger)->write(Level::Error, "e");
  (*logger)->write(Level::Warn, "w");
  (*logger)->write(Level::Info, "i");
  (*logger)->write(Level::Debug, "d");
  (*logger)->write(Level::Trace, "t");
  const auto lines = read_lines((*logger)->current_path());
  // Five writes leave three lines, as debug and trace return before anything is formatted.
  ASSERT_EQ(lines.size(), 3u);
  const char* levels[] = {"ERROR", "WARN", "INFO"};
  for (size_t i = 0; i < 3; ++i) {
    const auto parsed = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(parsed["level"], levels[i]);
    EXPECT_EQ(parsed["process-id"], ::getpid());
    EXPECT_EQ(parsed["plugin-id"], "com.zarn.wendmereclient-ui");
  }
  EXPECT_EQ((*logger)->current_path().filename(), "wendmere-ui_rCURRENT.json");
}

TEST_F(JsonLoggerTest, SecondStartLeavesOnlyItsLines) {
  {
    // The inner block destroys the first logger, closing its file before the second start moves
    // and deletes it.
    auto first = JsonLogger::start(settings());
    ASSERT_TRUE(first);
    (*first)->write(Level::Info, "first run");
  }
  auto second = JsonLogger::start(settings());
  ASSERT_TRUE(second);
  (*second)->write(Level::Info, "second run");
  const auto lines = read_lines((*second)->current_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["message"], "second run");
  EXPECT_EQ(file_names((*second)->current_path().parent_path()),
            std::set<std::string>{"wendmere-ui_rCURRENT.json"});
}

TEST_F(JsonLoggerTest, FirstLineAfterLocalMidnightStartsANewFile) {
  test_support::ScopedTimeZone zone("Asia/Kolkata");
  // 2023-11-15 23:59:59.999 and 2023-11-16 00:00:00.001 in Kolkata (+05:30).
  const int64_t before_midnight = 1700072999999;
  // Starting a second before midnight sets the file's day to the 15th. Midnight in Kolkata is
  // 18:30 UTC, so a rotation based on the UTC day would not happen here and the test would fail.
  now_millis = before_midnight - 1000;
  auto logger = JsonLogger::start(settings());
  ASSERT_TRUE(logger);
  // A stale rotated file of an earlier run goes too.
  std::ofstream(temp.path() / "logs/com.zarn.wendmereclient-ui/wendmere-ui_r00007.json") << "old\n";
  // The stale file above had to be created after the start, which would have deleted it. Its
  // number 7 makes the rotation move the current file to _r00008 before deleting both.
  now_millis = before_midnight;
  (*logger)->write(Level::Info, "late");
  // Two milliseconds on is 00:00:00.001 on the 16th, so this write rotates before its line goes
  // out.
  now_millis = before_midnight + 2;
  (*logger)->write(Level::Info, "early");
  const auto lines = read_lines((*logger)->current_path());
  // "late" is gone with the old file: rotation deletes earlier lines and keeps no archive.
  ASSERT_EQ(lines.size(), 1u);
  const auto parsed = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(parsed["message"], "early");
  EXPECT_EQ(parsed["timestamp"], "2023-11-16T00:00:00.001+05:30");
  EXPECT_EQ(file_names((*logger)->current_path().parent_path()),
            std::set<std::string>{"wendmere-ui_rCURRENT.json"});
}

TEST_F(JsonLoggerTest, ThreadsNeverInterleaveAndHaveTheirOwnIds) {
  auto logger = JsonLogger::start(settings("com.zarn.wendmereclient-tray"));
  ASSERT_TRUE(logger);
  const std::string long_text(3000, 'x');
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (*logger)->write(Level::Info, long_text);
    });
  }
  // Destroying a jthread joins it, so all 8 * 200 = 1600 lines are written before the file is
  // read. The lambdas hold references to logger and long_text, which outlive the threads.
  threads.clear();
  const auto lines = read_lines((*logger)->current_path());
  ASSERT_EQ(lines.size(), 1600u);
  std::set<uint64_t> ids;
  for (const auto& line : lines) {
    // Parsing fails if two threads' bytes were mixed within a line.
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["message"], long_text);
    EXPECT_EQ(parsed["plugin-id"], "com.zarn.wendmereclient-tray");
    ids.insert(parsed["thread-id"].get<uint64_t>());
  }
  // Each thread draws one number and keeps it for its 200 lines, so eight threads give eight ids.
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(JsonLoggerTest, MissingFoldersAreCreatedAndAnUnwritableOneFails) {
  auto s = settings();
  s.folder = temp.path() / "a" / "b" / "c";
  EXPECT_TRUE(JsonLogger::start(s));
  std::ofstream(temp.path() / "file") << "x";
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions.
  s.folder = temp.path() / "file" / "sub";
  EXPECT_FALSE(JsonLogger::start(s));
}

TEST_F(JsonLoggerTest, ALineCutShortByAFullDiskIsTakenBackOut) {
  auto logger = JsonLogger::start(settings());
  ASSERT_TRUE(logger);
  const fs::path path = (*logger)->current_path();
  (*logger)->write(Level::Info, "first");
  {
    test_support::FileSizeLimit limit;
    // Leaves room for ten more bytes, so the next line starts to fit and then fails with EFBIG,
    // number 27 on Linux.
    limit.set(fs::file_size(path) + 10);
    testing::internal::CaptureStderr();
    (*logger)->write(Level::Error, "cut short");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "json log: cannot write " + path.string() + ": File too large (os error 27)\n");
  }
  (*logger)->write(Level::Info, "third");
  const auto lines = read_lines(path);
  // The ten bytes must be gone: had they stayed, "third" would be glued to them and its line would
  // not parse.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["message"], "first");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["message"], "third");
}

TEST(ProcessLogDeathTest, UnstartableLogPanics) {
  // /proc/version is a file, so no folder can be made below it. The child process uses up its own
  // copy of the once flag, leaving this process free to install a logger in the next test.
  EXPECT_EXIT(
      {
        LogSettings s;
        s.folder = "/proc/version/nope";
        s.bundle_id = "b";
        s.base = "x";
        start_desktop_log(s);
      },
      testing::ExitedWithCode(101), "Failed to initialize logger");
}

TEST(ProcessLog, PageLevelsMapExactly) {
  test_support::TempFolder temp("json-log");
  LogSettings s;
  s.folder = temp.path();
  s.bundle_id = "com.zarn.wendmereclient-ui";
  s.base = executable_base("/opt/app/wendmere-ui.bin");
  s.to_stdout = false;
  // Installs the logger for the rest of the process. Another test here calling start_desktop_log
  // would still write to this folder, as only the first call counts.
  start_desktop_log(s);
  struct Case {
    const char* level;
    const char* expected;  // nullptr: nothing written
  };
  const Case cases[] = {{"error", "ERROR"},  {"warn", "WARN"},  {"info", "INFO"},
                        {"warning", "INFO"}, {"Error", "INFO"}, {"debug", nullptr},
                        {"trace", nullptr},  {"", "INFO"}};
  // Counts the lines expected so far. A dropped level must leave the count unchanged, while each
  // other level adds one line, which is then the last in the file.
  size_t expected_lines = 0;
  for (const Case& c : cases) {
    log_from_js(c.level, std::string("page says ") + c.level);
    const auto lines = read_lines(temp.path() / "wendmere-ui_rCURRENT.json");
    if (!c.expected) {
      EXPECT_EQ(lines.size(), expected_lines) << c.level;
      continue;
    }
    ASSERT_EQ(lines.size(), ++expected_lines) << c.level;
    const auto parsed = nlohmann::json::parse(lines.back());
    EXPECT_EQ(parsed["level"], c.expected) << c.level;
    EXPECT_EQ(parsed["message"], std::string("[JS] page says ") + c.level);
  }
}

}  // namespace
}  // namespace wm::desktop
