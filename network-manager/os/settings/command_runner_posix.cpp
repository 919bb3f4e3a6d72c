#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "network-manager/os/settings/command_runner.h"

extern char** environ;

namespace wm::nm {
namespace {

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

// A spawned child that is reaped exactly once.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) (void)wait();
  }

  // The raw wait status.
  Result<int> wait() {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (done < 0) return fail(os_error(errno));
    return status;
  }

 private:
  pid_t pid_ = -1;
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

Result<> read_to_end(UniqueFd& fd, std::string& into) {
  while (fd) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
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

  Result<Child> spawn(const Command& command, const ChildStdio& stdio) const {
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(os_error(rc));
    return Child(pid);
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
  SpawnedCommand(Child child, UniqueFd input, UniqueFd output)
      : child_(std::move(child)), input_(std::move(input)), output_(std::move(output)) {}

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
      if (::poll(fds.data(), count, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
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
    if (auto read = read_to_end(output_, captured_); !read) return fail(read.error());
    auto status = child_.wait();
    if (!status) return fail(status.error());
    return CommandExit{exited_zero(*status), std::move(captured_)};
  }

 private:
  Child child_;
  UniqueFd input_;
  UniqueFd output_;
  std::string captured_;
};

class SpawnCommandRunner final : public CommandRunner {
 public:
  explicit SpawnCommandRunner(std::string search_path) : spawner_(std::move(search_path)) {}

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
    auto child = spawner_.spawn(command, stdio);
    if (!child) return fail(child.error());
    auto running = std::make_unique<SpawnedCommand>(std::move(*child), std::move(input->write),
                                                    std::move(output->read));
    input->read.reset();
    output->write.reset();
    return running;
  }

  Result<CommandExit> run_piped(const Command& first, const Command& second) override {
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

    auto first_child = spawner_.spawn(first, {.in = null_input.get(), .out = link->write.get()});
    if (!first_child) return fail(first_child.error());
    producer.emplace(std::move(*first_child));
    link->write.reset();
    auto second_child =
        spawner_.spawn(second, {.in = link->read.get(), .out = output->write.get()});
    // Without a reader the producer ends on its next write; its Child reaps it.
    link->read.reset();
    if (!second_child) return fail(second_child.error());
    consumer.emplace(std::move(*second_child));
    output->write.reset();

    std::string captured;
    if (auto read = read_to_end(output->read, captured); !read) return fail(read.error());
    auto status = consumer->wait();
    if (!status) return fail(status.error());
    return CommandExit{exited_zero(*status), std::move(captured)};
  }

 private:
  Spawner spawner_;
};

}  // namespace

Result<CommandExit> CommandRunner::run(const Command& command) {
  auto started = start(command, Capture::kStdout);
  if (!started) return fail(started.error());
  return (*started)->finish();
}

std::unique_ptr<CommandRunner> make_spawn_command_runner(std::string search_path) {
  return std::make_unique<SpawnCommandRunner>(std::move(search_path));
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

Result<std::string> daemon_tool_folder() {
  auto folder = executable_folder();
  if (!folder) return folder;
  return *folder + (folder->ends_with('/') ? "libexec" : "/libexec");
}

}  // namespace wm::nm
