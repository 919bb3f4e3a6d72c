#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "network-manager/os/settings/command_runner.h"
#include "plugin-lib/logging.h"

extern char** environ;

namespace wm::nm {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTarget =
    "vosk_qmx_plugin_network_manager::os::settings::command_runner";

// The end of one run's time: every wait of the run counts down to it.
class Deadline {
 public:
  Deadline(std::string program, milliseconds limit)
      : program_(std::move(program)), limit_(limit), at_(SteadyClock::now() + limit) {}

  bool passed() const { return SteadyClock::now() >= at_; }
  milliseconds left() const {
    return std::max(std::chrono::ceil<milliseconds>(at_ - SteadyClock::now()), milliseconds(0));
  }
  // For poll: the milliseconds left, 0 once passed.
  int poll_timeout() const {
    return static_cast<int>(std::min<milliseconds::rep>(left().count(), INT_MAX));
  }
  // The run's failure once the deadline has passed; logged, as nobody else shows the cause.
  Error timed_out() const {
    const auto ms = limit_.count();
    const std::string limit =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    std::string text = program_ + " did not finish within " + limit + " and was killed";
    WM_LOG(kError, kTarget, text);
    return Error(std::move(text));
  }

 private:
  std::string program_;
  milliseconds limit_;
  SteadyClock::time_point at_;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error(errno));
  return {};
}

// Keeps SIGPIPE blocked on this thread while it lives, and drops a SIGPIPE that a write raised,
// so that a child that stopped reading turns into EPIPE instead of ending the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void raised() { raised_ = true; }

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// A spawned child, leader of its own process group, that is reaped exactly once and never
// waited for past its deadline.
class Child {
 public:
  Child(pid_t pid, const Deadline& deadline) : pid_(pid), deadline_(&deadline) {}
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), deadline_(other.deadline_), killed_(other.killed_) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) (void)wait();
  }

  // Kills the child and whatever it started in its group; the next wait only reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }

  // The raw wait status. Once the deadline has passed the child is killed, reaped, and the
  // run's time-out is the error.
  Result<int> wait() {
    int status = 0;
    milliseconds pause(1);
    while (!killed_) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) {
        pid_ = -1;
        return fail(os_error(errno));
      }
      if (deadline_->passed()) {
        kill();
        reap(status);
        return fail(deadline_->timed_out());
      }
      // Children end soon after their output does, so short pauses find them quickly.
      std::this_thread::sleep_for(std::min(pause, deadline_->left()));
      pause = std::min(pause * 2, milliseconds(50));
    }
    if (killed_) reap(status);
    pid_ = -1;
    return status;
  }

 private:
  void reap(int& status) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  const Deadline* deadline_;
  bool killed_ = false;
};

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Reads what is there now; false once the stream has ended.
Result<bool> read_available(int fd, std::string& into) {
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      into.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return fail(os_error(errno));
  }
}

// Fails with the time-out once the deadline passes first.
Result<> read_to_end(UniqueFd& fd, std::string& into, const Deadline& deadline) {
  while (fd) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, deadline.poll_timeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (ready == 0 && deadline.passed()) return fail(deadline.timed_out());
    auto more = read_available(fd.get(), into);
    if (!more) return fail(more.error());
    if (!*more) fd.reset();
  }
  return {};
}

// Where the child's standard streams go; -1 leaves one inherited.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

class Spawner {
 public:
  explicit Spawner(std::string search_path) : search_path_(std::move(search_path)) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "PATH=", 5) != 0) env_.emplace_back(*entry);
    }
    env_.push_back("PATH=" + search_path_);
  }

  Result<Child> spawn(const Command& command, const ChildStdio& stdio,
                      const Deadline& deadline) const {
    auto path = find_program(command.program);
    if (!path) return fail(path.error());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env_) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    const std::array<std::pair<int, int>, 3> redirects{
        {{stdio.in, STDIN_FILENO}, {stdio.out, STDOUT_FILENO}, {stdio.err, STDERR_FILENO}}};
    for (const auto& [from, to] : redirects) {
      if (from >= 0) posix_spawn_file_actions_adddup2(&actions, from, to);
    }
    // Whatever else this process holds open stays out of the tools.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The tools start with default signal handling, whatever this process's threads block.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own, so that a kill also reaches what the tool started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(os_error(rc));
    return Child(pid, deadline);
  }

 private:
  // Only absolute folders are searched: the daemon's working folder is no place for tools.
  Result<std::string> find_program(const std::string& program) const {
    if (program.empty() || program.find('/') != std::string::npos) return fail(os_error(ENOENT));
    size_t start = 0;
    while (start <= search_path_.size()) {
      size_t end = search_path_.find(':', start);
      if (end == std::string::npos) end = search_path_.size();
      const std::string folder = search_path_.substr(start, end - start);
      start = end + 1;
      if (folder.empty() || folder.front() != '/') continue;
      std::string candidate = folder + "/" + program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    return fail(os_error(ENOENT));
  }

  std::string search_path_;
  std::vector<std::string> env_;
};

class SpawnedCommand final : public RunningCommand {
 public:
  SpawnedCommand(std::unique_ptr<Deadline> deadline, Child child, UniqueFd input, UniqueFd output)
      : deadline_(std::move(deadline)),
        child_(std::move(child)),
        input_(std::move(input)),
        output_(std::move(output)) {}

  ~SpawnedCommand() override {
    // Closing first lets a child that still reads or writes see the end and exit.
    input_.reset();
    output_.reset();
  }

  Result<> write(std::string_view text) override {
    if (!input_) return fail(os_error(EPIPE));
    SigpipeGuard guard;
    // Reads the output while writing, so a child that answers before it has read everything
    // never leaves both sides waiting on a full pipe.
    while (!text.empty()) {
      std::array<pollfd, 2> fds{pollfd{input_.get(), POLLOUT, 0}, pollfd{output_.get(), POLLIN, 0}};
      const nfds_t count = output_ ? 2 : 1;
      const int ready = ::poll(fds.data(), count, deadline_->poll_timeout());
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      if (ready == 0 && deadline_->passed()) {
        child_.kill();
        return fail(deadline_->timed_out());
      }
      if (count == 2 && fds[1].revents != 0) {
        auto more = read_available(output_.get(), captured_);
        if (!more) return fail(more.error());
        if (!*more) output_.reset();
      }
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::write(input_.get(), text.data(), text.size());
      if (n >= 0) {
        text.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) guard.raised();
      return fail(os_error(errno));
    }
    return {};
  }

  Result<CommandExit> finish() override {
    input_.reset();
    if (auto read = read_to_end(output_, captured_, *deadline_); !read) {
      child_.kill();
      return fail(read.error());
    }
    auto status = child_.wait();
    if (!status) return fail(status.error());
    return CommandExit{exited_zero(*status), std::move(captured_)};
  }

 private:
  // Before the child, which refers to it.
  std::unique_ptr<Deadline> deadline_;
  Child child_;
  UniqueFd input_;
  UniqueFd output_;
  std::string captured_;
};

class SpawnCommandRunner final : public CommandRunner {
 public:
  SpawnCommandRunner(std::string search_path, milliseconds time_limit)
      : spawner_(std::move(search_path)), time_limit_(time_limit) {}

  Result<std::unique_ptr<RunningCommand>> start(const Command& command, Capture capture) override {
    auto input = make_pipe();
    if (!input) return fail(input.error());
    auto output = make_pipe();
    if (!output) return fail(output.error());
    // Only our ends turn non-blocking (each pipe end is its own open file). Doing it before the
    // spawn leaves nothing that can fail between the child's start and its owner, which closes
    // the pipes before reaping it; reaping first would wait for a child that waits for its input.
    if (auto r = set_nonblocking(input->write.get()); !r) return fail(r.error());
    if (auto r = set_nonblocking(output->read.get()); !r) return fail(r.error());
    ChildStdio stdio{.in = input->read.get()};
    (capture == Capture::kStdout ? stdio.out : stdio.err) = output->write.get();
    auto deadline = std::make_unique<Deadline>(command.program, time_limit_);
    auto child = spawner_.spawn(command, stdio, *deadline);
    if (!child) return fail(child.error());
    auto running = std::make_unique<SpawnedCommand>(
        std::move(deadline), std::move(*child), std::move(input->write), std::move(output->read));
    input->read.reset();
    output->write.reset();
    return running;
  }

  Result<CommandExit> run_piped(const Command& first, const Command& second) override {
    // One limit for the whole pipeline; it outlives both children.
    const Deadline deadline(first.program + " | " + second.program, time_limit_);
    // Declared before the pipes so that on every return the pipes close first: a child is
    // reaped only once it can see the end of its streams.
    std::optional<Child> producer;
    std::optional<Child> consumer;
    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return fail(os_error(errno));
    auto link = make_pipe();
    if (!link) return fail(link.error());
    auto output = make_pipe();
    if (!output) return fail(output.error());

    auto first_child =
        spawner_.spawn(first, {.in = null_input.get(), .out = link->write.get()}, deadline);
    if (!first_child) return fail(first_child.error());
    producer.emplace(std::move(*first_child));
    link->write.reset();
    auto second_child =
        spawner_.spawn(second, {.in = link->read.get(), .out = output->write.get()}, deadline);
    // Without a reader the producer ends on its next write; its Child reaps it.
    link->read.reset();
    if (!second_child) return fail(second_child.error());
    consumer.emplace(std::move(*second_child));
    output->write.reset();

    std::string captured;
    if (auto read = read_to_end(output->read, captured, deadline); !read) {
      consumer->kill();
      producer->kill();
      return fail(read.error());
    }
    auto status = consumer->wait();
    if (!status) return fail(status.error());
    return CommandExit{exited_zero(*status), std::move(captured)};
  }

 private:
  Spawner spawner_;
  milliseconds time_limit_;
};

}  // namespace

Result<CommandExit> CommandRunner::run(const Command& command) {
  auto started = start(command, Capture::kStdout);
  if (!started) return fail(started.error());
  return (*started)->finish();
}

std::unique_ptr<CommandRunner> make_spawn_command_runner(std::string search_path,
                                                         milliseconds time_limit) {
  return std::make_unique<SpawnCommandRunner>(std::move(search_path), time_limit);
}

std::string child_search_path(std::string_view tool_folder) {
  return std::string(tool_folder) + ":/usr/sbin:/usr/bin:/sbin:/bin";
}

Result<std::string> executable_folder() {
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return fail(os_error(errno));
  std::string path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return fail(os_error(ENOENT));
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string first_folder_of(std::string_view base, const std::vector<std::string>& candidates) {
  namespace fs = std::filesystem;
  if (candidates.empty()) return std::string(base);
  auto resolve = [&](const std::string& candidate) {
    return (fs::path(base) / candidate).lexically_normal();
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (const auto folder = resolve(candidate); fs::is_directory(folder, ec)) return folder;
  }
  return resolve(candidates.front());
}

Result<std::string> daemon_tool_folder(const std::vector<std::string>& candidates) {
  auto folder = executable_folder();
  if (!folder) return folder;
  return first_folder_of(*folder, candidates);
}

}  // namespace wm::nm
