#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace wm::nm {

// How long one run of a system tool may take, from its start to its exit, before it is killed.
inline constexpr std::chrono::milliseconds kToolTimeLimit = std::chrono::seconds(10);

// A program name, looked up on the runner's search path, and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;

  friend bool operator==(const Command&, const Command&) = default;
};

// Which output stream of a started command is read back; the other one is inherited.
enum class Capture { kStdout, kStderr };

struct CommandExit {
  bool success = false;  // exited with status 0
  std::string output;    // the captured stream, raw bytes
};

// A started command with its input on a pipe. Destroying it closes the pipes and waits for the
// child, which then sees the end of its input. A command still running when its time limit is
// up is killed, with whatever it started, and the run fails.
class RunningCommand {
 public:
  virtual ~RunningCommand() = default;
  // Writes all of `text` to the command's input. Error: the I/O error's text.
  virtual Result<> write(std::string_view text) = 0;
  // Closes the input, reads the captured stream to its end and waits for the exit.
  virtual Result<CommandExit> finish() = 0;
};

// Starts the system tools. Errors carry the I/O error's text (a missing program included).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<std::unique_ptr<RunningCommand>> start(const Command& command,
                                                        Capture capture) = 0;
  // Runs `first | second`; returns how `second` exited and its standard output.
  virtual Result<CommandExit> run_piped(const Command& first, const Command& second) = 0;

  // Starts `command` with nothing to read and waits for it, capturing its standard output.
  Result<CommandExit> run(const Command& command);
};

// Runs children with posix_spawn. Programs are looked up in the absolute folders of
// `search_path` (a colon-separated list, as in PATH) and the children get it as their PATH, so
// a shell command line among them finds its tools the same way. The rest of their environment is
// this process's when the runner is made. Children start with default signal handling and no
// descriptors but their standard streams; streams that are not piped are inherited. Each child
// leads a process group of its own, so that a kill at `time_limit` reaches what it started too.
std::unique_ptr<CommandRunner> make_spawn_command_runner(
    std::string search_path, std::chrono::milliseconds time_limit = kToolTimeLimit);

// The search path the daemon gives its children: `tool_folder` first, then the system folders
// "/usr/sbin:/usr/bin:/sbin:/bin".
std::string child_search_path(std::string_view tool_folder);

// The folder of this process's executable file.
Result<std::string> executable_folder();

// The first of `candidates` (folders relative to `base`, or absolute) that is a folder, else the
// first candidate; normalized.
std::string first_folder_of(std::string_view base, const std::vector<std::string>& candidates);

// The daemon's own tool folder: the first of `candidates`, relative to the folder of its
// executable file, that exists. Installed, the tools sit in the package's libexec folder; in a
// build tree, in "libexec" beside the daemon.
Result<std::string> daemon_tool_folder(const std::vector<std::string>& candidates);

}  // namespace wm::nm
