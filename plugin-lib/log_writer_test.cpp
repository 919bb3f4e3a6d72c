#include "plugin-lib/log_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace wm::plugin {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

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
  const fs::path folder =
      fs::temp_directory_path() / ("wm-writer-test-" + std::to_string(getpid()));
  fs::remove_all(folder);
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
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "first\na\nb\nc\nlast\n");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace wm::plugin
