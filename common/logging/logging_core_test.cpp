/*
 * Tests the level names, the line file and the line queue against real system behaviour instead of
 * mocks. Write failures come from a file size limit, /dev/full and a full pipe, and the checks
 * compare file contents, lost-line counts and error numbers after each step. For the queue, a sink
 * that can be held stops the writer thread at a known point, which makes the full-queue and
 * shutdown cases repeatable without sleeps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/logging/level.h"
#include "common/logging/line_file.h"
#include "common/logging/line_queue.h"
#include "common/testing/file_size_limit.h"
#include "common/testing/temp_folder.h"

namespace wm::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;

TEST(LoggingCoreLevels, NamesInOrder) {
  const std::pair<Level, std::string_view> cases[] = {{Level::kTrace, "TRACE"},
                                                      {Level::kDebug, "DEBUG"},
                                                      {Level::kInfo, "INFO"},
                                                      {Level::kWarn, "WARN"},
                                                      {Level::kError, "ERROR"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(level_name(cases[i].first), cases[i].second);
    if (i > 0) {
      EXPECT_LT(cases[i - 1].first, cases[i].first) << cases[i].second;
    }
  }
}

// O_APPEND matters after a cut line is truncated away: the next write lands at the new end of the
// file and not at the old offset, which would leave a gap.
UniqueFd open_append(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

std::string notice(std::uint64_t dropped, const std::string& why) {
  return "lost " + std::to_string(dropped) + ": " + why + "\n";
}

// Each step builds on the file and the drop count left by the one before, so their order is part
// of the test. With room for 8 bytes, "sixth\n" takes 6 and "se" of the next line goes out; those
// 2 bytes are removed again, and "seventh" and "eighth" make the count 2. With room for 4, "one\n"
// fits exactly, so nothing has to be taken back and only "two" is lost.
TEST(LoggingCoreLineFile, CutLinesAreTakenBackAndLostLinesCounted) {
  const std::string why = "File too large (os error 27)";
  struct Step {
    std::optional<std::uintmax_t> room;  // bytes the file may still grow; none: no limit
    std::string lines;
    std::string added;  // what the file holds afterwards beyond what it held before
    std::uint64_t dropped;
    int error;
    bool first_failure;
  };
  struct Case {
    const char* name;
    bool with_notice;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"notice",
       true,
       {
           {std::nullopt, "first\n", "first\n", 0, 0, false},
           // Cut inside the first line: nothing stays.
           {3, "second\nthird\n", "", 2, EFBIG, true},
           // The notice itself is cut short: tried again with the count grown; same outage.
           {9, "fourth\n", "", 3, EFBIG, false},
           {std::nullopt, "fifth\n", "lost 3: " + why + "\nfifth\n", 0, 0, false},
           // Cut inside the second line: the first stays whole.
           {8, "sixth\nseventh\neighth\n", "sixth\n", 2, EFBIG, true},
           {std::nullopt, "ninth\n", "lost 2: " + why + "\nninth\n", 0, 0, false},
           {std::nullopt, "tenth\n", "tenth\n", 0, 0, false},
       }},
      {"count only",
       false,
       {
           {4, "one\ntwo\n", "one\n", 1, EFBIG, true},
           {2, "three\n", "", 2, EFBIG, false},
           {std::nullopt, "four\n", "four\n", 2, 0, false},
           {0, "five\n", "", 3, EFBIG, true},
       }},
  };
  test_support::FileSizeLimit limit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder temp("wm-line-file");
    const fs::path path = temp / "a.log";
    LineFile file(c.with_notice ? DropNotice(notice) : DropNotice());
    file.reset(open_append(path));
    ASSERT_TRUE(file.is_open());
    std::string expected;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.lines);
      const auto size = fs::exists(path) ? fs::file_size(path) : 0;
      // The limit is an absolute file size, so the room of a step is added to what the file
      // already holds.
      limit.set(step.room ? std::optional(size + *step.room) : std::nullopt);
      const auto outcome = file.write(step.lines);
      // Lifted at once, so that the limit covers nothing but the write under test.
      limit.set(std::nullopt);
      expected += step.added;
      EXPECT_EQ(read_file(path), expected);
      EXPECT_EQ(file.dropped(), step.dropped);
      EXPECT_EQ(outcome.error, step.error);
      EXPECT_EQ(outcome.first_failure, step.first_failure);
    }
  }
}

TEST(LoggingCoreLineFile, ANewFileGetsTheNoticeOfTheOldOnesLosses) {
  // Rotation: lines lost on a full device are reported in the next file that takes lines.
  const test_support::TempFolder temp("wm-line-file");
  LineFile file(notice);
  // Writes to /dev/full fail with ENOSPC before a byte goes out, so there is no cut line to remove
  // and both lines count as lost.
  file.reset(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(file.write("a\nb\n").error, ENOSPC);
  EXPECT_EQ(file.dropped(), 2u);
  file.reset(open_append(temp / "next.log"));
  EXPECT_EQ(file.write("c\n").error, 0);
  EXPECT_EQ(read_file(temp / "next.log"), "lost 2: No space left on device (os error 28)\nc\n");
  EXPECT_EQ(file.dropped(), 0u);
}

TEST(LoggingCoreLineFile, ALineThatCannotBeTakenBackIsEndedFirst) {
  // A pipe cannot be shrunk: the cut line stays, and the next write ends it before its lines.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  // The kernel may round the requested capacity up and returns the real one, so the lengths below
  // are derived from that value.
  const int size = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  LineFile file;
  file.reset(UniqueFd(ends[1]));
  // With a capacity of 4096 this is 4093 characters; the line feed makes 4094, and the last 2
  // bytes take "lo" from the longer line. The pipe is then full and the non-blocking write stops
  // with EAGAIN.
  const std::string whole(static_cast<std::size_t>(size) - 3, 'x');
  const auto outcome = file.write(whole + "\nlonger line\n");
  EXPECT_EQ(outcome.error, EAGAIN);
  EXPECT_EQ(file.dropped(), 1u);
  std::string drained(static_cast<std::size_t>(size) + 16, '\0');
  // Emptying the pipe makes room for the next write; the amount read also shows that the cut line
  // was left in place.
  ASSERT_EQ(::read(reader.get(), drained.data(), drained.size()), size);
  EXPECT_EQ(file.write("next\n").error, 0);
  char rest[32];
  const ssize_t n = ::read(reader.get(), rest, sizeof rest);
  EXPECT_EQ(std::string(rest, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "\nnext\n");
}

TEST(LoggingCoreWriteAll, WholeTextOrTheError) {
  const test_support::TempFolder temp("wm-line-file");
  UniqueFd fd = open_append(temp / "x");
  EXPECT_EQ(write_all(fd.get(), "abc\n"), 0);
  EXPECT_EQ(read_file(temp / "x"), "abc\n");
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(write_all(full.get(), "abc\n"), ENOSPC);
  EXPECT_EQ(write_all(-1, "abc\n"), EBADF);
}

// A sink the test can hold: holding it stops the writer thread inside a batch.
struct HeldSink {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool writer_waiting = false;
  std::vector<std::string> written;

  // Waiting on the condition variable releases this mutex, so the test thread can still change the
  // hold while the writer is stopped here.
  void operator()(const std::vector<std::string>& lines) {
    std::unique_lock lock(mutex);
    if (hold) {
      writer_waiting = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !hold; });
    }
    written.insert(written.end(), lines.begin(), lines.end());
  }
  void set_hold(bool value) {
    {
      std::lock_guard lock(mutex);
      hold = value;
      // Clears the mark of an earlier hold; otherwise wait_for_writer would return at once, before
      // the writer has reached the new one.
      if (value) writer_waiting = false;
    }
    changed.notify_all();
  }
  void wait_for_writer() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return writer_waiting; });
  }
};

TEST(LoggingCoreLineQueue, AFullQueueDropsWithoutBlockingAndEveryQueuedLineIsWritten) {
  // Declared outside the inner scope because the queue's destructor still calls the sink, and the
  // result is read after the queue is gone.
  HeldSink sink;
  {
    LineQueue queue([&sink](const auto& lines) { sink(lines); }, 2);
    sink.set_hold(true);
    ASSERT_TRUE(queue.push("held"));
    // Once the writer is inside the sink, "held" has left the queue and both places are free for
    // "a" and "b". Without this wait "held" could still occupy one, and "b" would be refused.
    sink.wait_for_writer();
    EXPECT_TRUE(queue.push("a"));
    EXPECT_TRUE(queue.push("b"));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(queue.push("dropped"));
    // Three lines are accepted and none is written yet, since a batch counts only after the sink
    // returns.
    EXPECT_FALSE(queue.flush(0ms));
    sink.set_hold(false);
    EXPECT_TRUE(queue.flush(30s));
    // Queued just before the end: the destructor still writes it out.
    sink.set_hold(true);
    EXPECT_TRUE(queue.push("at exit"));
    sink.wait_for_writer();
    EXPECT_TRUE(queue.push("after it"));
    // The hold has to end before the scope does: the destructor joins the writer thread and would
    // wait forever on a held sink.
    sink.set_hold(false);
  }
  EXPECT_EQ(sink.written, (std::vector<std::string>{"held", "a", "b", "at exit", "after it"}));
}

}  // namespace
}  // namespace wm::logging
