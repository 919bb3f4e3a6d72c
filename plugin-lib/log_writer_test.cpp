#include "plugin-lib/log_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/file_size_limit.h"
#include "common/testing/temp_folder.h"

namespace wm::plugin {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using test_support::read_file;

// A clock the test can hold: the writer thread asks it before each line, so holding it stops
// the writer in the middle of a batch.
struct HeldClock {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool writer_waiting = false;
  system_clock::time_point now = sys_days{year{2026} / 12 / 14} + hours(22);

  system_clock::time_point operator()() {
    std::unique_lock lock(mutex);
    if (hold) {
      writer_waiting = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !hold; });
    }
    return now;
  }
};

TEST(LogWriterTest, FullQueueDropsLinesWithoutBlocking) {
  const test_support::TempFolder temp("wm-writer-test");
  const fs::path folder = temp / "logs";
  HeldClock clock;
  auto file = RollingFile::open(folder, "w", "log", [&clock] { return clock(); });
  ASSERT_TRUE(file) << file.error().message();
  const fs::path path = file->current_path();
  EXPECT_EQ(path, folder / "w.2026-12-14-22.log");
  {
    LogWriter writer(std::move(*file), 3);
    {
      std::lock_guard lock(clock.mutex);
      clock.hold = true;
    }
    ASSERT_TRUE(writer.push("first\n"));
    {
      std::unique_lock lock(clock.mutex);
      clock.changed.wait(lock, [&] { return clock.writer_waiting; });
    }
    // The writer is stuck on "first": three lines fill the queue, the rest are dropped at once.
    EXPECT_TRUE(writer.push("a\n"));
    EXPECT_TRUE(writer.push("b\n"));
    EXPECT_TRUE(writer.push("c\n"));
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(writer.push("dropped\n"));
    EXPECT_FALSE(writer.flush(milliseconds(0)));
    {
      std::lock_guard lock(clock.mutex);
      clock.hold = false;
    }
    clock.changed.notify_all();
    EXPECT_TRUE(writer.flush(seconds(30)));
    EXPECT_TRUE(writer.push("last\n"));
  }
  EXPECT_EQ(read_file(path), "first\na\nb\nc\nlast\n");
}

TEST(RollingFileTest, LinesCutShortAreTakenBackCountedAndReportedOnce) {
  const test_support::TempFolder temp("wm-writer-full");
  const fs::path folder = temp / "logs";
  const std::string why = "File too large (os error 27)";
  auto file = RollingFile::open(
      folder, "w", "log", [] { return sys_days{year{2026} / 12 / 14} + hours(22); },
      [](std::uint64_t dropped, const std::string& reason) {
        return "dropped " + std::to_string(dropped) + ": " + reason + "\n";
      });
  ASSERT_TRUE(file) << file.error().message();
  file->write({"first\n"});
  const struct {
    std::optional<std::uintmax_t> room;  // bytes the file may still grow; none: no limit
    std::vector<std::string> lines;
    std::string added;  // what the file holds afterwards beyond what it held before
    std::uint64_t dropped;
  } steps[] = {
      // Cut inside the first line: nothing stays.
      {3, {"second\n", "third\n"}, "", 2},
      // The notice itself is cut short: it is tried again with the count grown.
      {9, {"fourth\n"}, "", 3},
      // Room again: one notice, then the lines.
      {std::nullopt, {"fifth\n"}, "dropped 3: " + why + "\nfifth\n", 0},
      // Cut inside the second line: the first stays whole.
      {8, {"sixth\n", "seventh\n", "eighth\n"}, "sixth\n", 2},
      {std::nullopt, {"ninth\n"}, "dropped 2: " + why + "\nninth\n", 0},
      {std::nullopt, {"tenth\n"}, "tenth\n", 0},
  };
  test_support::FileSizeLimit limit;
  std::string expected = "first\n";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.lines.front());
    limit.set(step.room ? std::optional(fs::file_size(file->current_path()) + *step.room)
                        : std::nullopt);
    file->write(step.lines);
    expected += step.added;
    EXPECT_EQ(read_file(file->current_path()), expected);
    EXPECT_EQ(file->dropped(), step.dropped);
  }
}

}  // namespace
}  // namespace wm::plugin
