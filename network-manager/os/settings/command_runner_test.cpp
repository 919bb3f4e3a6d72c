#include "network-manager/os/settings/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
  const auto piped = runner->run_piped({"sh", {}}, {"sh", {}});
  ASSERT_FALSE(piped);
}

TEST(SpawnCommandRunnerTest, WritingToAChildThatQuitIsAnErrorNotASignal) {
  const auto runner = make_spawn_command_runner(kSystemPath);
  auto started = runner->start({"sh", {"-c", "exec 0<&-; sleep 0"}}, Capture::kStdout);
  ASSERT_TRUE(started);
  const std::string big(1 << 20, 'x');
  const auto written = (*started)->write(big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

TEST(SpawnCommandRunnerTest, ChildrenGetNoOtherDescriptors) {
  // Opened without close-on-exec, as code elsewhere in the process might.
  const UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  const auto runner = make_spawn_command_runner(kSystemPath);
  const auto exit =
      runner->run({"sh", {"-c", "[ ! -e /proc/$$/fd/" + std::to_string(stray.get()) + " ]"}});
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success);
}

TEST(SpawnCommandRunnerTest, PipesFirstIntoSecond) {
  const auto runner = make_spawn_command_runner(kSystemPath);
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

TEST(ChildSearchPathTest, ToolFolderFirst) {
  EXPECT_EQ(child_search_path("/opt/wm/bin"), "/opt/wm/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

}  // namespace
}  // namespace wm::nm
