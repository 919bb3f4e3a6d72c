/*
 * Checks the two line formats on fixed records, then runs the real pipeline in a temporary folder
 * under a clock that the tests set by hand. The fixture collects records through the test sink and
 * supplies the time from now_ns_, which makes timestamps and the hour in file names exact. Lines
 * reach the files through queues, so the tests read a file only after a flush or after the guard
 * is gone. The records are logged from this source file, so the expected lines carry its path.
 */
#include "plugin-lib/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/testing/temp_folder.h"

namespace wm::plugin {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// 2026-12-14T22:05:09.123456789Z
const system_clock::time_point kTime =
    sys_days{year{2026} / 12 / 14} + hours(22) + minutes(5) + seconds(9) + nanoseconds(123456789);

using test_support::read_lines;

// Gives the keys in the order they stand in the JSON text, so that comparing the list also checks
// their order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

// The cases cover the five levels, with their padding, and both fields: "message" stays bare in
// the text line, "msg" is quoted. kTime ends in 789 ns while the expected stamps stop at .123456,
// which pins cutting instead of rounding.
TEST(LogLineTest, TextAndJsonForms) {
  struct Case {
    LogRecord record;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {{Level::kInfo, "vosk_qmx_plugin_network_manager", "network-manager/main.cpp", 42, "message",
        "Starting QmxPlugin-NetworkManager"},
       "2026-12-14T22:05:09.123456Z  INFO network-manager/main.cpp:42: Starting "
       "QmxPlugin-NetworkManager",
       R"({"timestamp":"2026-12-14T22:05:09.123456Z","level":"INFO","message":"Starting )"
       R"(QmxPlugin-NetworkManager","target":"vosk_qmx_plugin_network_manager",)"
       R"("filename":"network-manager/main.cpp","line_number":42})"},
      {{Level::kWarn, "vosk_qmx_plugin_network_manager::server::lifecycle", "a/b.cpp", 7, "msg",
        "bad \"x\" \\ \n"},
       R"(2026-12-14T22:05:09.123456Z  WARN a/b.cpp:7: msg="bad \"x\" \\ \n")",
       R"({"timestamp":"2026-12-14T22:05:09.123456Z","level":"WARN","msg":"bad \"x\" \\ \n",)"
       R"("target":"vosk_qmx_plugin_network_manager::server::lifecycle","filename":"a/b.cpp",)"
       R"("line_number":7})"},
      {{Level::kError, "t", "f.cpp", 1, "message", "quotes \"stay\" bare"},
       R"(2026-12-14T22:05:09.123456Z ERROR f.cpp:1: quotes "stay" bare)",
       R"({"timestamp":"2026-12-14T22:05:09.123456Z","level":"ERROR",)"
       R"("message":"quotes \"stay\" bare","target":"t","filename":"f.cpp","line_number":1})"},
      {{Level::kTrace, "t", "f.cpp", 2, "message", "x"},
       "2026-12-14T22:05:09.123456Z TRACE f.cpp:2: x",
       R"({"timestamp":"2026-12-14T22:05:09.123456Z","level":"TRACE","message":"x",)"
       R"("target":"t","filename":"f.cpp","line_number":2})"},
      {{Level::kDebug, "t", "f.cpp", 3, "message", "x"},
       "2026-12-14T22:05:09.123456Z DEBUG f.cpp:3: x",
       R"({"timestamp":"2026-12-14T22:05:09.123456Z","level":"DEBUG","message":"x",)"
       R"("target":"t","filename":"f.cpp","line_number":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_text_line(c.record, kTime), c.text + "\n");
    const std::string json = format_json_line(c.record, kTime);
    EXPECT_EQ(json, c.json + "\n");
    // Parsed as ordered_json because plain json would sort the keys and hide a wrong order.
    const auto parsed = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"timestamp", "level", c.record.field,
                                                         "target", "filename", "line_number"}));
  }
}

TEST(LogLineTest, OutsideTextCannotBreakTheTextLine) {
  // A caller id that would start a forged record, a terminal escape and a C1 control.
  const std::string text =
      "caller: a\n2026-12-14T22:05:09.123456Z ERROR f.cpp:1: forged\r\x1b[31m\xc2\x85 \"q\" \\ "
      "\xff";
  const LogRecord record{Level::kInfo, "t", "f.cpp", 1, "message", text};
  // The line feed, carriage return, escape and the two-byte C1 control come out as visible
  // escapes, so the record stays on one line. Quotes, the backslash and the invalid byte pass
  // through unchanged.
  EXPECT_EQ(format_text_line(record, kTime),
            "2026-12-14T22:05:09.123456Z  INFO f.cpp:1: caller: "
            "a\\n2026-12-14T22:05:09.123456Z ERROR f.cpp:1: forged\\r\\u{1b}[31m\\u{85} "
            "\"q\" \\ \xff\n");
  // The JSON line keeps the text as it was.
  const auto json = nlohmann::json::parse(format_json_line(
      LogRecord{Level::kInfo, "t", "f.cpp", 1, "message", text.substr(0, text.size() - 2)}, kTime));
  // The last two bytes, a blank and the invalid 0xff, are cut off for this check: the formatter
  // replaces invalid UTF-8, so the full text would not come back equal.
  EXPECT_EQ(json["message"], text.substr(0, text.size() - 2));
}

TEST(LogLineTest, InvalidUtf8StillMakesAJsonLine) {
  const LogRecord record{Level::kInfo, "t", "f.cpp", 1, "message", "bad \xff byte"};
  // With exceptions turned off, a parse failure yields a discarded value that the next line can
  // report.
  const auto parsed = nlohmann::json::parse(format_json_line(record, kTime), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  // The bad byte becomes U+FFFD; the rest of the text is kept.
  EXPECT_EQ(parsed["message"], "bad \xEF\xBF\xBD byte");
}

class LogPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // log_record calls the sink under its mutex, so seen_ needs no lock of its own for the
    // appends.
    set_test_log_sink([this](const LogRecord& r) { seen_.push_back(r); });
  }
  // The sink captures this fixture and lives in process-wide state, so it has to go before the
  // fixture does.
  void TearDown() override { set_test_log_sink({}); }

  LogPipelineOptions options() {
    LogPipelineOptions o;
    // The pipeline keeps this clock, which points into the fixture, so a guard must not outlive
    // the test body.
    o.clock = [this] { return system_clock::time_point(nanoseconds(now_ns_.load())); };
    return o;
  }
  // Stores the clock's raw tick count, which options() reads back as nanoseconds; this relies on
  // system_clock ticking in nanoseconds.
  void set_now(system_clock::time_point t) { now_ns_ = t.time_since_epoch().count(); }

  test_support::TempFolder temp_{"wm-log-test"};
  // Not made yet: the pipeline makes its folders.
  fs::path root_ = temp_ / "root";
  // Atomic because threads that log read the clock as well as the test's own thread.
  std::atomic<std::int64_t> now_ns_{0};
  std::vector<LogRecord> seen_;
};

// Takes one folder through hour 22 with two pipelines in turn, then hour 23, then 01:30 the next
// day, leaving out hour 00.
TEST_F(LogPipelineTest, FiltersFormatsAndRollsHourly) {
  const fs::path folder = root_ / "missing" / "NetworkManager";
  const std::string hour22 = "qmx-plugin-network-manager.2026-12-14-22";
  set_now(kTime);
  // Assigned on the same source line as the WM_LOG_MSG call, since __LINE__ must give the number
  // that record carries; the formatter is switched off there to keep the two together.
  int warn_line = 0;
  {
    auto guard = install_log_pipeline(folder.string() + "/", options());
    ASSERT_TRUE(guard) << guard.error().message();
    WM_LOG(kTrace, "vosk_qmx_plugin_network_manager", "Creating state machine...");
    WM_LOG(kDebug, "vosk_qmx_plugin_network_manager", "Plugin initialization complete.");
    WM_LOG(kInfo, "vosk_qmx_plugin_network_manager", "Starting QmxPlugin-NetworkManager");
    // clang-format off
    WM_LOG_MSG(kWarn, "vosk_qmx_plugin_network_manager::server::lifecycle", "say \"hi\""); warn_line = __LINE__;
    // clang-format on
    ASSERT_TRUE(guard->flush(seconds(30)));
  }
  // Every record reaches the test sink, whatever its level.
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[0].level, Level::kTrace);

  // The path is __FILE__ as the compiler gives it, so these checks need a build that names sources
  // relative to the project root.
  const std::string file = "plugin-lib/logging_test.cpp:";
  std::vector<std::string> text = read_lines(folder / (hour22 + ".log"));
  // Two of the four records: TRACE and DEBUG stop at the level filter after reaching the sink.
  ASSERT_EQ(text.size(), 2u);
  EXPECT_TRUE(text[0].starts_with("2026-12-14T22:05:09.123456Z  INFO " + file)) << text[0];
  EXPECT_TRUE(text[0].ends_with(": Starting QmxPlugin-NetworkManager"));
  EXPECT_EQ(text[1], "2026-12-14T22:05:09.123456Z  WARN " + file + std::to_string(warn_line) +
                         ": msg=\"say \\\"hi\\\"\"");
  const std::vector<std::string> json = read_lines(folder / (hour22 + ".json"));
  ASSERT_EQ(json.size(), 2u);
  const auto warn = nlohmann::ordered_json::parse(json[1]);
  EXPECT_EQ(keys_of(warn), (std::vector<std::string>{"timestamp", "level", "msg", "target",
                                                     "filename", "line_number"}));
  EXPECT_EQ(warn["msg"], "say \"hi\"");
  EXPECT_EQ(warn["filename"], "plugin-lib/logging_test.cpp");
  EXPECT_EQ(warn["line_number"], warn_line);

  // A restart within the hour appends; the first line after the hour goes to a new file; an
  // hour without records leaves no file.
  auto guard = install_log_pipeline(folder.string(), options());
  ASSERT_TRUE(guard) << guard.error().message();
  WM_LOG(kInfo, "t", "same hour");
  ASSERT_TRUE(guard->flush(seconds(30)));
  // The clock moves only after the flush above, so "same hour" is already written when the hour
  // changes.
  set_now(sys_days{year{2026} / 12 / 14} + hours(23));
  WM_LOG(kError, "t", "next hour");
  // Reaches the writers through the process-wide slot instead of the guard, so both ways to flush
  // are exercised.
  ASSERT_TRUE(flush_logs(seconds(30)));
  set_now(sys_days{year{2026} / 12 / 15} + hours(1) + minutes(30));
  WM_LOG(kInfo, "t", "two hours later");
  ASSERT_TRUE(guard->flush(seconds(30)));

  text = read_lines(folder / (hour22 + ".log"));
  // Two lines from the first pipeline plus one from the second: reopening the file must not
  // truncate it.
  ASSERT_EQ(text.size(), 3u);
  EXPECT_TRUE(text[2].ends_with(": same hour"));
  for (const auto& [name, last] :
       {std::pair{"2026-12-14-23", "next hour"}, std::pair{"2026-12-15-01", "two hours later"}}) {
    for (const char* suffix : {".log", ".json"}) {
      const auto lines =
          read_lines(folder / ("qmx-plugin-network-manager." + std::string(name) + suffix));
      ASSERT_EQ(lines.size(), 1u) << name << suffix;
      // Searches the whole line because in the JSON form the text stands in the middle.
      EXPECT_NE(lines[0].find(last), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(folder / "qmx-plugin-network-manager.2026-12-15-00.log"));
  EXPECT_EQ(read_lines(folder / (hour22 + ".json")).size(), 3u);
}

TEST_F(LogPipelineTest, OpenFailureAndSecondInstallAreErrors) {
  fs::create_directories(root_);
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // install below.
  std::ofstream(root_ / "plain-file") << "x";
  set_now(kTime);
  // A folder cannot be made beneath a plain file, so opening the log there fails.
  EXPECT_FALSE(install_log_pipeline((root_ / "plain-file" / "logs").string(), options()));

  auto first = install_log_pipeline(root_.string(), options());
  ASSERT_TRUE(first);
  // Fails because first is still alive and holds the slot, although the folder itself is usable.
  EXPECT_FALSE(install_log_pipeline(root_.string(), options()));
}

TEST_F(LogPipelineTest, RecordsFromManyThreadsBecomeWholeLines) {
  // Drops the sink that SetUp installed, so the 4000 records are not collected in seen_.
  set_test_log_sink({});
  set_now(kTime);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  {
    auto guard = install_log_pipeline(root_.string(), options());
    ASSERT_TRUE(guard);
    // Declared after the guard and so destroyed before it: the threads are joined first, then the
    // guard writes out the queues. That is why the files are complete after this block without a
    // flush.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) {
          WM_LOG_MSG(kInfo, "t", "thread " + std::to_string(t) + " record " + std::to_string(i));
        }
      });
    }
  }
  const std::string base = "qmx-plugin-network-manager.2026-12-14-22";
  const auto text = read_lines(root_ / (base + ".log"));
  const auto json = read_lines(root_ / (base + ".json"));
  ASSERT_EQ(text.size(), std::size_t{kThreads * kPerThread});
  ASSERT_EQ(json.size(), std::size_t{kThreads * kPerThread});
  // A line cut short or mixed with another would lack the fixed start or the closing quote, or
  // fail to parse as JSON. The order of records is not checked, as threads may interleave.
  for (std::size_t i = 0; i < text.size(); ++i) {
    ASSERT_TRUE(
        text[i].starts_with("2026-12-14T22:05:09.123456Z  INFO plugin-lib/logging_test.cpp:"))
        << text[i];
    ASSERT_TRUE(text[i].ends_with("\"")) << text[i];
    ASSERT_TRUE(nlohmann::json::parse(json[i])["msg"].get<std::string>().starts_with("thread "));
  }
}

}  // namespace
}  // namespace wm::plugin
