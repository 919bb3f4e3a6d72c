// Stand-in for the system's service supervisor: loads the job property lists of a folder, holds
// each job's service sockets and starts the job's program on the first connection, handing it the
// sockets from fd 3 on (LISTEN_FDS). A control socket takes launchctl's commands from root and
// blessing requests from root or a user polkit grants the right.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/socket_peer.h"
#include "common/unique_fd.h"
#include "platform/authorization/authorization.h"
#include "platform/launchd/control.h"
#include "platform/xpc/connection.h"
#include "tools/launchd-standin/bless.h"
#include "tools/launchd-standin/job_plist.h"

namespace {

using wm::UniqueFd;
using wm::launchd::Job;

void say(const std::string& text) { std::fprintf(stderr, "wm-launchd: %s\n", text.c_str()); }

// Returns an empty descriptor on failure. The path must fit sun_path with its terminator. A socket
// file left from an earlier run would make bind() fail, so it is unlinked first, and chmod() sets
// the mode that the umask would otherwise narrow.
UniqueFd bind_seqpacket(const std::string& path, mode_t mode) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return UniqueFd();
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  unlink(path.c_str());
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      chmod(path.c_str(), mode) != 0 || listen(fd.get(), 64) != 0) {
    return UniqueFd();
  }
  return fd;
}

// For /a/b/c this makes /a and then /a/b, but not c itself. The search starts at 1 to pass the
// leading slash, and folders that already exist are simply left.
void make_parents(const std::string& path) {
  for (size_t i = 1; (i = path.find('/', i)) != std::string::npos; ++i) {
    mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// One loaded job. sockets and socket_paths run in parallel by index, in the order of the job's
// MachServices, which is also the order the program gets them in. A pid of 0 means the program is
// not running.
struct Loaded {
  Job job;
  std::vector<UniqueFd> sockets;
  std::vector<std::string> socket_paths;
  pid_t pid = 0;
};

// A single-threaded event loop over signals, the control socket and the jobs' sockets. A job's
// sockets stay open while it is loaded but are watched only while its program is not running:
// load() adds them, start() takes them out and on_signal() puts them back when the program exits.
class Supervisor {
 public:
  Supervisor(std::string jobs_dir, std::string socket_dir)
      : jobs_dir_(std::move(jobs_dir)), socket_dir_(std::move(socket_dir)) {}

  int run(const std::string& control_path) {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // The signals must be blocked for signalfd to receive them; otherwise SIGTERM and SIGINT would
    // end the process by their default action, before the jobs are told to stop.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_.reset(signalfd(-1, &mask, SFD_CLOEXEC));
    mkdir(socket_dir_.c_str(), 0755);
    make_parents(control_path);
    // Anyone may ask for a blessing; every other command is root's.
    control_ = bind_seqpacket(control_path, 0666);
    if (!control_) {
      say("cannot bind " + control_path);
      return 1;
    }
    watch(signals_.get());
    watch(control_.get());
    if (DIR* d = opendir(jobs_dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The length test drops a file named just ".plist", which has exactly 6 characters.
        if (name.size() > 6 && name.ends_with(".plist")) load(jobs_dir_ + "/" + name);
      }
      closedir(d);
    }
    for (;;) {
      epoll_event events[16];
      int n = epoll_wait(epoll_.get(), events, 16, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 1;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == signals_.get()) {
          if (!on_signal()) return 0;
        } else if (fd == control_.get()) {
          on_control();
        } else {
          on_connect(fd);
        }
      }
    }
  }

 private:
  void watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }

  // 0 on success, else a launchctl-like status.
  int load(const std::string& path) {
    auto job = wm::launchd::read_job_file(path);
    if (!job) {
      say(job.error().message());
      return 5;
    }
    // A label already loaded is left as it is. The test comes before binding, which would unlink
    // the socket files of the job in place.
    if (jobs_.contains(job->label)) return 17;
    Loaded loaded{*job, {}, {}, 0};
    for (const auto& service : job->mach_services) {
      std::string socket_path = socket_dir_ + "/" + service;
      UniqueFd fd = bind_seqpacket(socket_path, 0666);
      if (!fd) {
        say("cannot bind " + socket_path);
        return 5;
      }
      watch(fd.get());
      loaded.sockets.push_back(std::move(fd));
      loaded.socket_paths.push_back(socket_path);
    }
    say("loaded " + job->label);
    jobs_[job->label] = std::move(loaded);
    return 0;
  }

  int remove(const std::string& label) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) return 113;
    for (size_t i = 0; i < it->second.sockets.size(); ++i) {
      // Done before erase() closes the descriptors. For a running job the sockets are no longer
      // watched, and the failed call does no harm.
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.sockets[i].get(), nullptr);
      unlink(it->second.socket_paths[i].c_str());
    }
    // The program is not waited for here; on_signal() reaps it later, when its pid no longer
    // matches an entry.
    if (it->second.pid > 0) kill(it->second.pid, SIGTERM);
    jobs_.erase(it);
    say("removed " + label);
    return 0;
  }

  // Installs a job from the caller's bundle and (re)loads it; only root reaches this.
  int bless(const std::string& label, pid_t caller, uint64_t start_time) {
    wm::launchd::BlessPaths paths;
    paths.anchor_pem = WM_CODESIGN_ANCHOR;
    // The job list is installed into the folder this supervisor loads from, so the job is found
    // again at the next start.
    paths.jobs_dir = jobs_dir_;
    auto plist = wm::launchd::bless(label, caller, start_time, paths);
    if (!plist) {
      say("bless refused: " + plist.error().full());
      return 1;
    }
    // The old job is removed only after the new files are in place, so a refused request leaves it
    // running. Without the removal load() would answer 17 and keep the old entry.
    if (jobs_.contains(label)) remove(label);
    say("blessed " + label);
    return load(*plist);
  }

  // The connection is not accepted here; it waits in the listen queue for the program, which
  // inherits the socket. The pid test matters when two sockets of one job are ready in the same
  // batch: the first starts the program and the second finds it running.
  void on_connect(int fd) {
    for (auto& [label, loaded] : jobs_) {
      for (const auto& s : loaded.sockets) {
        if (s.get() == fd && loaded.pid == 0) start(loaded);
      }
    }
  }

  void start(Loaded& loaded) {
    const Job& job = loaded.job;
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      // The blocked signals are inherited across fork and exec, so without this the program would
      // not get SIGTERM.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      setsid();
      // Move the sockets out of the way first, then to 3, 4, ...
      std::vector<int> moved;
      for (const auto& s : loaded.sockets) moved.push_back(fcntl(s.get(), F_DUPFD_CLOEXEC, 64));
      // Copying straight to the targets could overwrite a socket still needed: with sockets at 4
      // and 3, putting the first at 3 would lose the second. The copies lie at 64 and up. dup2()
      // also drops the close-on-exec flag, so 3, 4 and so on survive execv().
      for (size_t i = 0; i < moved.size(); ++i) dup2(moved[i], 3 + static_cast<int>(i));
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null_fd, 0);
      // Without a path, or if the file cannot be opened, the output goes to /dev/null. The file is
      // opened for appending, so earlier runs' output is kept.
      auto redirect = [&](const std::optional<std::string>& path, int target) {
        if (!path) return dup2(null_fd, target);
        make_parents(*path);
        int out = open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        return out < 0 ? dup2(null_fd, target) : dup2(out, target);
      };
      redirect(job.standard_out_path, 1);
      redirect(job.standard_error_path, 2);
      setenv("LISTEN_FDS", std::to_string(moved.size()).c_str(), 1);
      // Set in the child, where getpid() is the pid the program keeps after execv(). By the
      // LISTEN_FDS convention a program compares it with its own pid before it uses the sockets.
      setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      std::vector<char*> argv;
      // The pointers refer to the job's own strings, which stay in place until execv() replaces
      // the process.
      for (const auto& a : job.program_arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      std::fprintf(stderr, "wm-launchd: cannot run %s: %s\n", argv[0], std::strerror(errno));
      // _exit() skips the exit handlers and stdio buffers copied from the supervisor.
      _exit(127);
    }
    loaded.pid = pid;
    // The waiting connection keeps the socket readable, so a watch left on it would wake the loop
    // again and again.
    for (const auto& s : loaded.sockets) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.get(), nullptr);
    say("started " + job.label + " as " + std::to_string(pid));
  }

  // False when the supervisor is to end.
  bool on_signal() {
    signalfd_siginfo info{};
    if (read(signals_.get(), &info, sizeof info) != sizeof info) return true;
    if (info.ssi_signo != SIGCHLD) {
      for (auto& [label, loaded] : jobs_) {
        if (loaded.pid > 0) kill(loaded.pid, SIGTERM);
      }
      return false;
    }
    int status = 0;
    pid_t pid;
    // Several exits can be merged into one SIGCHLD, so children are reaped until none is left.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      for (auto& [label, loaded] : jobs_) {
        if (loaded.pid != pid) continue;
        loaded.pid = 0;
        say(label + " exited with status " + std::to_string(status));
        // Demand-started again by the next connection.
        for (const auto& s : loaded.sockets) watch(s.get());
      }
    }
    return true;
  }

  void on_control() {
    UniqueFd client(accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    auto peer = wm::socket_peer(client.get());
    if (!peer) return;
    // Recorded at connect: the grant asked for below is this very process's.
    uint64_t start_time = wm::xpc::process_start_time(peer->pid).value_or(0);
    // Without a start time the pid cannot be tied to one process, so the request is dropped
    // without a reply.
    if (start_time == 0) return;
    // The loop serves one client at a time; a client that connects and sends nothing holds it up
    // for two seconds at most.
    timeval timeout{2, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buf[4096];
    ssize_t n = recv(client.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    auto command = wm::launchd::parse_command(std::string(buf, static_cast<size_t>(n)));
    int status = 22;
    // This branch stands before the uid test because users other than root may ask for a blessing.
    // A command that is unreadable or unknown gets 22 from root and 1 from others.
    if (command && command->verb == "bless") {
      // The caller's own grant is asked again here, whatever it asked for itself.
      status = wm::helper::authorize_process(peer->pid, start_time, peer->uid,
                                             "com.apple.ServiceManagement.blesshelper", false) == 0
                   ? bless(command->argument, peer->pid, start_time)
                   : 1;
    } else if (peer->uid != 0) {
      status = 1;
    } else if (command && command->verb == "remove") {
      status = remove(command->argument);
    } else if (command && command->verb == "bootstrap") {
      status = load(command->argument);
    }
    std::string reply = std::to_string(status);
    // MSG_NOSIGNAL makes a client that has gone an error to ignore instead of a SIGPIPE that would
    // end the supervisor.
    send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::string jobs_dir_, socket_dir_;
  UniqueFd epoll_, signals_, control_;
  std::map<std::string, Loaded> jobs_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string jobs = "/Library/LaunchDaemons", sockets = "/run/xpc",
              control = wm::launchd::kControlSocket;
  // Options are read in pairs. An unknown option is skipped with its value, and a last one without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--jobs")
      jobs = argv[i + 1];
    else if (opt == "--sockets")
      sockets = argv[i + 1];
    else if (opt == "--control")
      control = argv[i + 1];
  }
  if (geteuid() != 0) {
    say("must run as root");
    return 1;
  }
  return Supervisor(jobs, sockets).run(control);
}
