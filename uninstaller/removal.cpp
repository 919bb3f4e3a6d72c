/*
 * Runs the removal script from the resource folder as root through sudo, with this program as the
 * password dialog. uninstall_application writes a JSON file and a small shell script into a
 * private folder, checks the removal script and starts sudo with SUDO_ASKPASS naming the shell
 * script. When sudo needs a password, that script starts this program in its askpass mode, where
 * read_askpass_data reads the JSON back. The private folder therefore has to exist until sudo has
 * ended.
 */
#include "uninstaller/removal.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "common/unique_fd.h"
#include "common/utf8.h"
#include "uninstaller/app.h"
#include "uninstaller/log.h"
#include "uninstaller/translation.h"

extern char** environ;

namespace wm::uninstaller {

namespace fs = std::filesystem;

std::string askpass_data_json(const AskpassData& data) {
  nlohmann::json doc = {{"icon", data.icon}, {"title", data.title}, {"message", data.message}};
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw
  // on them.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<AskpassData> read_askpass_data(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(file.string() + ": " + os_error_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // Parsing with exceptions off turns broken or empty input into a discarded value. That is no
  // object, so the loop reports it as a missing "icon".
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  AskpassData data;
  for (auto [key, field] : {std::pair{"icon", &data.icon}, std::pair{"title", &data.title},
                            std::pair{"message", &data.message}}) {
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) {
      return fail(file.string() + ": no text \"" + key + "\"");
    }
    *field = doc[key].get<std::string>();
  }
  return data;
}

// Inside single quotes the shell takes every character literally, except the single quote itself.
// Each of those is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string askpass_script(const fs::path& program, const fs::path& data_file) {
  // exec replaces the shell with the dialog program, so sudo gets the dialog's own output and exit
  // status.
  return "#!/bin/sh\nexec " + sh_quote(program.native()) + " " + std::string(kAskpassOption) + " " +
         sh_quote(data_file.native()) + "\n";
}

// Only absolute paths count. With XDG_RUNTIME_DIR unset, empty or relative and TMPDIR set to
// /var/tmp, the result is /var/tmp.
fs::path askpass_base_folder(const std::function<const char*(const char*)>& get_env) {
  if (const char* runtime = get_env("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return runtime;
  }
  if (const char* tmp = get_env("TMPDIR"); tmp != nullptr && *tmp == '/') return tmp;
  return "/tmp";
}

// Returns the path with all symbolic links resolved. The checks were made on that path, so the
// caller has to run it and not the one it passed in.
Result<fs::path> checked_script(const fs::path& script) {
  std::error_code error;
  fs::path real = fs::canonical(script, error);
  if (error) return fail(script.string() + ": " + os_error_text(error.value()));
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return fail(real.string() + ": " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(real.string() + " is not a regular file");
  if (st.st_uid != 0) return fail(real.string() + " is not owned by root");
  // Mode 0755 passes; 0775 and 0757 fail on the write bit for the group or for others.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(real.string() + " is writable by others than root");
  }
  // Whoever can write to a folder on the way could swap what lies below it, so each one up to the
  // root is checked. For /opt/app/remove.sh these are /opt/app, /opt and /, the last before the
  // loop breaks.
  for (fs::path folder = real.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) != 0)
      return fail(folder.string() + ": " + os_error_text(errno));
    if (st.st_uid != 0) return fail("folder " + folder.string() + " is not owned by root");
    // In a sticky folder, users other than its owner and root can rename or delete only their own
    // entries, so a folder with mode 1777 passes where 0777 fails.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return fail("folder " + folder.string() + " is writable by others than root");
    }
    if (folder == folder.root_path()) break;
  }
  return real;
}

namespace {

// A folder only this user can enter, removed with everything in it when the owner goes.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make(const fs::path& base) {
    std::string name = (base / "wm-uninstall-XXXXXX").native();
    // mkdtemp fills in the six X in place and makes the folder with mode 0700; `name` then holds
    // the real path.
    if (::mkdtemp(name.data()) == nullptr) return fail(base.string() + ": " + os_error_text(errno));
    return PrivateFolder(name);
  }
  // Empties the source's path, so that its destructor deletes nothing and one object alone owns
  // the folder.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() { remove(); }

  // A failure to remove is ignored: nothing of it is left that another user can use.
  void remove() {
    std::error_code ignored;
    // An empty path means removed already or moved away, which makes a second call harmless.
    if (!path_.empty()) fs::remove_all(path_, ignored);
    path_.clear();
  }

  // A new file of the user's alone; nothing that is there already is followed or reused.
  Result<fs::path> write(std::string_view name, std::string_view text) const {
    fs::path file = path_ / std::string(name);
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(file.string() + ": " + os_error_text(errno));
    // One write may take only part of the text: after 4000 of 5000 bytes, the next round sends the
    // last 1000.
    while (!text.empty()) {
      ssize_t n = ::write(fd.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(file.string() + ": " + os_error_text(errno));
      text.remove_prefix(static_cast<size_t>(n));
    }
    return file;
  }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

struct Finished {
  bool success = false;  // exited with status 0
  std::string out;
  std::string err;
};

// Runs a program directly with this environment plus `extra_env`, standard input on the null
// device, and reads its standard output and error until it has ended, then for at most
// `output_after_exit` more or to their ends. Fails only when it cannot start.
Result<Finished> run_capture(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extra_env,
                             std::chrono::milliseconds output_after_exit) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of programs that other threads may start meanwhile; the
  // child gets its copies through dup2 below.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const auto& extra : extra_env) {
      // The name is compared with its "=", so "SUDO_ASKPASS=/x" replaces an inherited SUDO_ASKPASS
      // but not a longer name that starts the same. Dropping the old entry avoids a duplicate, for
      // which the child might read either value.
      auto name = extra.substr(0, extra.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  // These pointers lead into `env_text`, which must not change until the child is started.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // Nothing of this program's (its display connection among them) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  // Takes the path as it is, without a search through PATH, and returns the error code instead of
  // setting errno.
  int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(argv[0] + ": " + os_error_text(rc));
  // While this process holds the write ends, its reads would never come to an end of file.
  out_write.reset();
  err_write.reset();

  // Its end is seen on a descriptor, so one poll waits for it and the output together.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) {
    // Saved first, because kill and waitpid may change errno.
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(argv[0] + ": " + os_error_text(error));
  }

  Finished finished;
  // The first two entries match `sinks` by index, the third is the process. poll skips a negative
  // descriptor, which is how a finished entry is retired.
  pollfd fds[3] = {
      {out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  int open_streams = 2;
  int status = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // `deadline` is set once the child has been reaped. The loop runs until that has happened and
  // both streams have ended, or until the deadline has passed: a background process that inherited
  // the pipes could hold them open long after the child.
  while (open_streams > 0 || !deadline) {
    // No limit while the child runs, since the user may take any time over the password.
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left gives a timeout of 1 and not an early end.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    // A ready process descriptor means that the child has ended, so waitpid does not block here.
    // The time allowed for remaining output starts now.
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      fds[2].fd = -1;
      deadline = std::chrono::steady_clock::now() + output_after_exit;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as an event too: the read then returns what is left, and finally 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error are treated alike: the stream is retired and the text so far
      // is kept.
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      sinks[i]->append(buffer, static_cast<size_t>(n));
    }
  }
  // Only a failed poll leads here without a deadline; the child still has to be reaped for
  // `status` to be real.
  if (!deadline) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A child killed by a signal has no exit status, so it is ruled out first.
  finished.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return finished;
}

}  // namespace

// Blocks until sudo has ended, so it must not run on the thread of the shell's loop. Success means
// that the script exited with 0 and the final dialog was asked for.
Result<void> uninstall_application(const std::shared_ptr<const Host>& host,
                                   const RemovalSettings& settings) {
  auto folder = host->resource_folder();
  if (!folder) return fail("Failed to locate resource directory: " + folder.error().message());
  fs::path script = *folder / std::string(kRemovalScript);
  auto icon_folder = host->resource_folder();
  if (!icon_folder) return fail("Failed to locate icon: " + icon_folder.error().message());
  fs::path icon = *icon_folder / std::string(kIconFile);

  // A fresh private folder each run: a planted link or a leftover file is never written through.
  auto askpass_folder =
      PrivateFolder::make(askpass_base_folder([](const char* name) { return std::getenv(name); }));
  if (!askpass_folder) {
    return fail("Failed to create askpass script: " + askpass_folder.error().message());
  }
  // JSON text is UTF-8 while a path may hold other bytes. A path changed by the conversion costs
  // the dialog only its icon.
  AskpassData data{decode_utf8_lossy(icon.native()), std::string(kAskpassTitle),
                   std::string(kAskpassMessage)};
  auto data_file = askpass_folder->write("askpass.json", askpass_data_json(data));
  if (!data_file) return fail("Failed to create askpass script: " + data_file.error().message());
  // Written second, because the script contains the path of the data file.
  auto askpass =
      askpass_folder->write("askpass.sh", askpass_script(settings.askpass_program, *data_file));
  if (!askpass) return fail("Failed to create askpass script: " + askpass.error().message());

  // Only a failure to start counts; the status of chmod is not read.
  if (auto chmod = run_capture({settings.chmod.native(), "+x", askpass->native()}, {},
                               settings.output_after_exit);
      !chmod) {
    return fail("Failed to make askpass script executable: " + chmod.error().message());
  }

  // Looked up before the script runs, so that the success dialog needs no lookup after the
  // removal.
  std::string message = get_translation(*host, "SUCCESS_MESSAGE");
  std::string title = get_translation(*host, "SUCCESS_TITLE");

  // Checked right before use; a script that fails the check never reaches sudo.
  auto real_script = checked_script(script);
  if (!real_script) return fail("Failed to execute script: " + real_script.error().message());
  // -k: with a command, sudo neither uses a cached credential nor leaves one behind.
  auto sudo = run_capture({settings.sudo.native(), "-k", "-A", real_script->native()},
                          {"SUDO_ASKPASS=" + askpass->native()}, settings.output_after_exit);
  // Covers only a failure to start or watch sudo; a canceled or wrong password shows up as a
  // failed status below.
  if (!sudo) return fail("Failed to execute script: " + sudo.error().message());
  // sudo has ended and needs the helper no more, so the folder goes before the dialog is shown.
  askpass_folder->remove();

  // sudo and the script write to the same standard error, so this text may come from either.
  if (!sudo->success) return fail("Uninstallation script failed: " + decode_utf8_lossy(sudo->err));
  shell::MessageDialog dialog;
  dialog.title = title;
  dialog.message = message;
  // Runs after this function has returned, hence its own reference to the host. Whatever the
  // answer is, the program ends.
  host->message_dialog(dialog, [host](shell::DialogAnswer) {
    log_line(Level::kInfo, kAppTarget, "Uninstallation completed successfully.");
    close_application(*host);
  });
  return {};
}

}  // namespace wm::uninstaller
