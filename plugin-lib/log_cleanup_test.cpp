/*
 * Tests the cleanup pass against files with set ages and a fixed "now", then the background task
 * against the real clock. The fixture captures log records through a test sink, and the tests
 * compare both the folder's contents and those records. A mutex guards the records because the
 * task logs from its own thread.
 */
#include "plugin-lib/log_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/testing/temp_folder.h"
#include "common/text_form.h"
#include "plugin-lib/logging.h"

namespace wm::plugin {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

void set_mtime(const fs::path& path, system_clock::time_point time) {
  // Splits the time into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000
  // ns. Access and modification time get the same value.
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class LogCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_test_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mutex_);
      seen_.push_back(r);
      changed_.notify_all();
    });
  }
  // The sink holds a pointer to this fixture, so it must be removed before the members go.
  void TearDown() override { set_test_log_sink({}); }
  std::vector<LogRecord> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

  test_support::TempFolder temp_{"wm-cleanup-test"};
  fs::path folder_ = temp_.path();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogRecord> seen_;
};

TEST_F(LogCleanupTest, RemovesEntriesStrictlyOlderThanADay) {
  const system_clock::time_point now =
      sys_days{year{2026} / 12 / 14} + hours(12) + nanoseconds(500'000'000);
  struct Entry {
    const char* name;
    bool folder;
    system_clock::duration age;
    bool stays;
  };
  // The first entry is one nanosecond past the limit, at 2026-12-13 12:00:00.499999999, and goes;
  // "exactly-a-day.log" at .500000000 stays.
  const Entry entries[] = {
      {"qmx-plugin-network-manager.2026-12-13-09.json", false, hours(24) + nanoseconds(1), false},
      {"not-ours.txt", false, hours(72), false},
      {"exactly-a-day.log", false, hours(24), true},
      {"recent.log", false, hours(1), true},
      {"future.log", false, -hours(1), true},
      {"old-folder", true, hours(48), true},
  };
  for (const auto& e : entries) {
    const fs::path path = folder_ / e.name;
    if (e.folder) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "x";
    }
    // Set last, because writing the content would renew the modification time.
    set_mtime(path, now - e.age);
  }

  // The second pass finds nothing left to delete, but the old folder is still there and gives its
  // warning again.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    cleanup_old_logs(folder_, now);
    for (const auto& e : entries) {
      EXPECT_EQ(fs::exists(folder_ / e.name), e.stays) << e.name;
    }
    std::vector<std::string> infos;
    std::vector<std::string> warns;
    for (const auto& r : take()) {
      EXPECT_EQ(r.target, "vosk_qmx_plugin_network_manager");
      EXPECT_EQ(r.field, "message");
      (r.level == Level::kInfo ? infos : warns).push_back(r.text);
    }
    // readdir gives entries in no fixed order, so the messages are sorted before comparing.
    std::sort(infos.begin(), infos.end());
    if (pass == 0) {
      EXPECT_EQ(
          infos,
          (std::vector<std::string>{
              "Deleted old log file: " + wm::quoted((folder_ / "not-ours.txt").string()),
              "Deleted old log file: " +
                  wm::quoted(
                      (folder_ / "qmx-plugin-network-manager.2026-12-13-09.json").string())}));
    } else {
      EXPECT_TRUE(infos.empty());
    }
    EXPECT_EQ(
        warns,
        (std::vector<std::string>{"Failed to delete old log file: Is a directory (os error 21)"}));
  }
}

TEST_F(LogCleanupTest, MissingFolderEndsThePassSilently) {
  cleanup_old_logs(folder_ / "missing", system_clock::now());
  EXPECT_TRUE(take().empty());
}

TEST_F(LogCleanupTest, TaskRunsAPassAtOnceAndStopsWhenAsked) {
  const fs::path old = folder_ / "old.log";
  std::ofstream(old) << "x";
  set_mtime(old, system_clock::now() - hours(25));
  {
    std::jthread task = spawn_log_cleanup(folder_);
    // Declared after the task, so the lock is released before the task's destructor joins. The
    // other way round, a task logging at that moment would wait for the mutex for good.
    std::unique_lock lock(mutex_);
    // Generous bound so that a broken task fails the test instead of hanging it.
    ASSERT_TRUE(changed_.wait_for(lock, seconds(60), [&] { return !seen_.empty(); }));
    // Leaving the scope stops the task in the middle of its hour-long wait.
  }
  EXPECT_FALSE(fs::exists(old));
  const auto records = take();
  // One record proves a single pass: the next would start only after the hour's wait.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "Deleted old log file: " + wm::quoted(old.string()));
}

}  // namespace
}  // namespace wm::plugin
