/*
 * Runs real programs such as sh, cat and grep through the spawning runner, and checks two path
 * helpers without starting a process. The process tests build a runner from an explicit search
 * path, start or pipe commands, and compare the exit result and captured text. A non-zero exit is
 * still a successful Result with success set to false, while a program not found, a broken pipe or
 * a passed time limit arrives as an error.
 */
#include "network-manager/os/settings/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_folder.h"
#include "common/unique_fd.h"

namespace wm::nm {
namespace {

const std::string kSystemPath = "/usr/bin:/bin";

TEST(SpawnCommandRunnerTest, FeedsInputAndCapturesTheChosenStream) {
  const auto runner = make_spawn_command_runner(kSystemPath);
  // More than a pipe holds in either direction: writing must not wait on a full output pipe.
  const std::string big(1 << 20, 'x');
  const struct {
    Command command;
    Capture capture;
    std::string input;
    bool success;
    std::string output;
  } cases[] = {
      {{"cat", {}}, Capture::kStdout, big, true, big},
      {{"sh", {"-c", "cat >&2; exit 3"}}, Capture::kStderr, "to stderr\n", false, "to stderr\n"},
      {{"sh", {"-c", "echo \"$PATH\""}}, Capture::kStdout, "", true, kSystemPath + "\n"},
  };
  for (const auto& c : cases) {
    auto started = runner->start(c.command, c.capture);
    ASSERT_TRUE(started) << started.error().full();
    // Empty input makes write return at once; finish then closes the pipe, which is how cat learns
    // that its input has ended.
    ASSERT_TRUE((*started)->write(c.input));
    const auto exit = (*started)->finish();
    ASSERT_TRUE(exit) << exit.error().full();
    EXPECT_EQ(exit->success, c.success) << c.command.args.back();
    EXPECT_EQ(exit->output, c.output) << c.command.args.back();
  }
}

TEST(SpawnCommandRunnerTest, MissingProgramIsAnIoError) {
  // A relative folder is never searched, even when the program is there.
  const auto runner = make_spawn_command_runner("bin:/nonexistent");
  const auto started = runner->start({"sh", {}}, Capture::kStdout);
  ASSERT_FALSE(started);
  // Number 2 is ENOENT, returned once the last folder has been tried; no process has been spawned
  // by then.
  EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
  const auto piped = runner->run_piped({"sh", {}}, {"sh", {}});
  ASSERT_FALSE(piped);
}

TEST(SpawnCommandRunnerTest, WritingToAChildThatQuitIsAnErrorNotASignal) {
  const auto runner = make_spawn_command_runner(kSystemPath);
  auto started = runner->start({"sh", {"-c", "exec 0<&-; sleep 0"}}, Capture::kStdout);
  ASSERT_TRUE(started);
  const std::string big(1 << 20, 'x');
  // The parent's copy of the read end was closed in start, so once sh closes its own, no reader is
  // left and the write gets EPIPE. The input is larger than the pipe, so it cannot all be buffered
  // before that.
  const auto written = (*started)->write(big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

TEST(SpawnCommandRunnerTest, ChildrenGetNoOtherDescriptors) {
  // Opened without close-on-exec, as code elsewhere in the process might.
  const UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  const auto runner = make_spawn_command_runner(kSystemPath);
  // `$$` is the shell's own pid, so the shell looks for the stray number among its own descriptors
  // and exits zero only if it is absent.
  const auto exit =
      runner->run({"sh", {"-c", "[ ! -e /proc/$$/fd/" + std::to_string(stray.get()) + " ]"}});
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success);
}

TEST(SpawnCommandRunnerTest, PipesFirstIntoSecond) {
  const auto runner = make_spawn_command_runner(kSystemPath);
  // Success is the second command's status alone: grep exits non-zero without a match, so the last
  // case is a valid exit with success false.
  const struct {
    std::string produced;
    bool success;
    std::string output;
  } cases[] = {
      {"a\\nflags: AAAA records\\nb\\n", true, "flags: AAAA records\n"},
      {"a\\n", false, ""},
  };
  for (const auto& c : cases) {
    const auto exit = runner->run_piped({"sh", {"-c", "printf '" + c.produced + "'"}},
                                        {"grep", {"AAAA records"}});
    ASSERT_TRUE(exit) << exit.error().full();
    EXPECT_EQ(exit->success, c.success);
    EXPECT_EQ(exit->output, c.output);
  }
}

// Alive and not yet a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name sits in parentheses and may itself hold a ')', so the last one counts: in
  // "812 (sleep) S 1" the state is two characters after it. A vanished process gives empty text
  // and false.
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

TEST(SpawnCommandRunnerTest, ToolsStillRunningAtTheLimitAreKilledWithWhatTheyStarted) {
  const test_support::TempFolder temp("wm-runner");
  const std::string pid_file = temp / "pid";
  // Each records the pid of the process that would go on running.
  const std::string record_self = "echo $$ > " + pid_file + "; exec sleep 30";
  // In record_self, exec keeps the shell's pid for sleep, so `$$` stays right. Here `$!` is a
  // background sleep that also holds the output pipe open, and only a kill of the whole group
  // reaches it.
  const std::string record_child = "sleep 30 & echo $! > " + pid_file + "; wait";
  const auto runner = make_spawn_command_runner(kSystemPath, std::chrono::milliseconds(1000));
  const struct {
    std::string name;
    std::function<Result<CommandExit>()> run;
    std::string error;
  } cases[] = {
      {"output held by a child it started",
       [&] {
         return runner->run({"sh", {"-c", record_child}});
       },
       "sh did not finish within 1 s and was killed"},
      {"output closed, no exit",
       [&] {
         // Closing stdout ends the reading at once, so here the limit is met while waiting for the
         // exit, not while polling for output.
         return runner->run({"sh", {"-c", "exec >&-; " + record_self}});
       },
       "sh did not finish within 1 s and was killed"},
      {"input never read",
       [&]() -> Result<CommandExit> {
         auto started = runner->start({"sh", {"-c", record_self}}, Capture::kStdout);
         if (!started) return fail(started.error());
         if (auto written = (*started)->write(std::string(1 << 20, 'x')); !written) {
           return fail(written.error());
         }
         return (*started)->finish();
       },
       "sh did not finish within 1 s and was killed"},
      {"pipeline",
       [&] {
         return runner->run_piped({"sh", {"-c", record_self}}, {"cat", {}});
       },
       "sh | cat did not finish within 1 s and was killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    const auto result = c.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    // If no pid was recorded it stays 0, for which /proc has no entry, and the last expectation
    // would pass without testing anything.
    ASSERT_GT(pid, 0);
    // SIGKILL lands on the rest of the group asynchronously; a loaded machine may take a moment.
    for (int i = 0; i < 100 && running(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // 100 pauses of 50 ms make about 5 s, well short of the 30 s sleep, so one that ended by
    // itself is not taken for a killed one.
    EXPECT_FALSE(running(pid));
  }
}

TEST(ChildSearchPathTest, ToolFolderFirst) {
  EXPECT_EQ(child_search_path("/opt/wm/bin"), "/opt/wm/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

TEST(FirstFolderOfTest, TakesTheFirstExistingCandidate) {
  namespace fs = std::filesystem;
  const test_support::TempFolder temp("first_folder_of");
  const fs::path& base = temp.path();
  fs::create_directories(base / "sbin");
  fs::create_directories(base / "sbin" / "libexec");
  fs::create_directories(base / "libexec" / "pkg");
  // A file where a candidate folder would be does not count.
  std::ofstream(base / "sbin" / "tools").put('x');
  const std::string sbin = (base / "sbin").string();
  // Paths are joined to sbin and normalised, so "../libexec/pkg" means libexec beside sbin. If no
  // candidate exists the first is returned anyway, an absolute candidate replaces the base, and an
  // empty list gives the base itself.
  const struct {
    std::vector<std::string> candidates;
    fs::path expected;
  } cases[] = {
      {{"../libexec/pkg", "libexec"}, base / "libexec" / "pkg"},
      {{"../libexec/missing", "libexec"}, base / "sbin" / "libexec"},
      {{"tools", "../libexec/pkg"}, base / "libexec" / "pkg"},
      {{"../missing", "gone"}, base / "missing"},
      {{(base / "libexec").string()}, base / "libexec"},
      {{}, base / "sbin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_folder_of(sbin, c.candidates), c.expected.string())
        << ::testing::PrintToString(c.candidates);
  }
}

}  // namespace
}  // namespace wm::nm
