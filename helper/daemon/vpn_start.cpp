/*
 * Answers a request to start the VPN process. startOvpn runs four steps in order, and the first
 * that fails decides the status: vet writes an accepted configuration into the daemon's own
 * folder, check_bundle verifies the VPN program, launch_vpn picks a port, tests the FIPS provider
 * and forks, and confirm_running waits until the new process holds that port. The text that was
 * vetted is the text that is written, so a later change to the shell's file does not reach the VPN
 * process. From the launch on, signals go through a pidfd, while DaemonTasks reaps the child.
 */
#include "helper/daemon/vpn_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/unique_fd.h"
#include "helper/constants.h"
#include "helper/file_utils.h"
#include "helper/helper_log.h"
#include "helper/pid_listener.h"
#include "helper/process.h"
#include "helper/system_commands.h"
#include "platform/codesign/code_signing.h"

namespace wm::helper {
namespace {

// The folders the VPN process's files sit in and the files themselves.
constexpr const char* kBundleFiles[] = {"ozta-openvpn", "openssl", "openssl.cnf", "fipsmodule.cnf",
                                        "fips.so"};

// The pointers lead into items, which must stay alive and unchanged while they are in use. The
// closing null marks the end of the list for exec.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A checked executable to start: by its name in its folder's descriptor, so that the process is
// named after the file on every kernel (one started from a file descriptor is named after the
// descriptor's number before 6.14).
struct Executable {
  UniqueFd dir;
  std::string name;
};

// The folder of the verified file, and its name there, once that name is known to be that very
// file. The folder is root's alone, so the name stays bound to it.
Result<Executable> executable_in_folder(const codesign::StaticCode& code) {
  auto slash = code.path.rfind('/');
  if (slash == std::string::npos) return fail("not an absolute path: " + code.path);
  // For a file directly under the root, such as /openssl, slash is 0 and the part before it is
  // empty, so / is opened instead.
  Executable exe{UniqueFd(open(slash == 0 ? "/" : code.path.substr(0, slash).c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC)),
                 code.path.substr(slash + 1)};
  if (!exe.dir) return fail(os_error(errno));
  struct stat verified {
  }, named{};
  // The same device and inode mean the same file. With AT_SYMLINK_NOFOLLOW a link is compared as
  // itself, so even a link to the checked file is refused.
  if (fstat(code.fd.get(), &verified) != 0 ||
      fstatat(exe.dir.get(), exe.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      verified.st_dev != named.st_dev || verified.st_ino != named.st_ino) {
    return fail("the name no longer names the checked file: " + code.path);
  }
  return exe;
}

// Through the system calls themselves: the C library's header of them lacks C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Starts the executable with exactly this environment; pidfd gets a descriptor of the child.
// stdout_fd -1 leaves the daemon's standard streams to it.
pid_t launch(const Executable& exe, std::vector<std::string> argv,
             const std::map<std::string, std::string>& environment, int stdout_fd,
             UniqueFd* pidfd = nullptr) {
  // The lists are built before the fork: in a process with several threads the child may make only
  // async-signal-safe calls until it executes the program, and allocating is not one of them.
  std::vector<std::string> env;
  for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = fork();
  if (pid != 0) {
    // Unreaped, the child keeps its pid, so this descriptor is surely of the child.
    if (pid > 0 && pidfd != nullptr) pidfd->reset(pidfd_open(pid));
    return pid;
  }
  // The copy made by dup2 has no close-on-exec flag, so the pipe stays open as the program's
  // standard output.
  if (stdout_fd >= 0) dup2(stdout_fd, 1);
  // The signal mask passes through fork and exec, so without this the program would start with
  // whatever the calling thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // This returns only on failure. _exit then ends the child without running the daemon's exit
  // handlers or flushing its copied buffers, and the parent sees a child that ended with 127.
  execveat(exe.dir.get(), exe.name.c_str(), args.data(), envp.data(), 0);
  _exit(127);
}

// Whether the process behind the descriptor has ended.
bool ended(int pidfd) {
  // A pidfd becomes readable when its process ends, and the timeout of 0 makes this a look without
  // waiting. A poll error counts as not ended.
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// U8_NEXT moves i past one character and sets c negative for a malformed sequence, so text cut off
// inside a character is refused. Empty text passes.
bool valid_utf8(const std::string& text) {
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Writes under a temporary name and renames at the end, so the final name holds either nothing or
// the whole text.
Result<void> write_vetted_copy(const std::string& dir, const std::string& text) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st {};
  // mkdir accepts a folder that is already there, so its state is checked: 0700 passes and 0750
  // does not. lstat keeps a symbolic link from passing as the folder it points to.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    return fail("the folder of the vetted copy is not the daemon's own: " + dir);
  }
  std::string path = dir + "/" + kVettedConfigName;
  // A stale copy must never reach the VPN process when this one cannot be written.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  std::string temp = path + ".new";
  // A leftover from an interrupted write would make O_EXCL fail below.
  unlink(temp.c_str());
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from done; a call interrupted by a
    // signal is repeated.
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unlink(temp.c_str());
      return fail(os_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that the final name does not come to stand for data that has not
  // reached the disk.
  if (fsync(fd.get()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return fail(os_error(errno));
  }
  return {};
}

// The program's signature meets the requirement and seals the OpenSSL files it loads.
bool signed_and_sealing(const codesign::CodeSigningUtils& signing, const codesign::StaticCode& code,
                        const char* requirement) {
  if (!signing.validateSecStaticCodeWithRequirements(code, requirement)) return false;
  auto req = codesign::CodeSigningUtils::createSecCodeRequirementRefFromString(requirement);
  if (!req) return false;
  auto info = signing.check(code, *req);
  if (!info) return false;
  // One name missing from the sealed resources fails the check, even when the signature itself is
  // valid.
  for (const char* sealed : {"openssl.cnf", "fipsmodule.cnf", "fips.so"}) {
    if (std::find(info->resources.begin(), info->resources.end(), sealed) ==
        info->resources.end()) {
      hlog("{} does not seal {}", code.path, sealed);
      return false;
    }
  }
  return true;
}

// Only writing matters here: 0755 passes and 0775 does not.
bool root_only(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// Fields not set here, such as run_dir, tasks and the two pauses, keep what StartSettings itself
// gives them. The console user is a function, so that the name is looked up at each start.
StartSettings StartSettings::builtin(std::string anchor_pem) {
  StartSettings s;
  s.out_log = HELPER_OUTPUT_LOGS_PATH;
  s.err_log = HELPER_ERROR_LOGS_PATH;
  s.anchor_pem = std::move(anchor_pem);
  s.vetting = VettingSettings::builtin();
  s.console_user = [] { return SystemCommands::getCurrentUsername(); };
  s.disable_ip_forwarding = [] { return SystemCommands::disableIpForwarding(); };
  s.port_min = ovpnMgmtPortMin;
  s.port_max = ovpnMgmtPortMax;
  return s;
}

// Adds a slash only where base lacks one: /a and /a/ both give /a/b for b. The raw form is for
// system calls, the other has its blanks escaped.
std::string getAbsolutePath(const std::string& base, const std::string& relative, bool raw) {
  std::string path = base;
  if (path.empty() || path.back() != '/') path += '/';
  path += relative;
  return raw ? path : escape_blanks(path);
}

// Takes the first port, both ends included, for which the lookup lists no process; a failed lookup
// counts as none. It gives -1 when no port is left or first is above last. The answer is a
// snapshot, as another process can take the port afterwards, so confirm_running looks at the port
// again.
int32_t getAvailableOvpnMgmtPort(int32_t first, int32_t last) {
  hlog("Finding an available port for OpenVPN management interface");
  for (int32_t port = first; port <= last; ++port) {
    auto rows = PidListener::getPidsFromLsof(port);
    if (rows && !rows->empty()) {
      hlog("Port {} is in use. Trying the next one", port);
      continue;
    }
    hlog("Port {} is available. Using it as management port", port);
    return port;
  }
  hlog("All ports from {} to {} are occupied. Returning -1", first, last);
  return -1;
}

// Whoever can write to a parent folder can replace what lies below it, so each part is checked:
// for /a/b these are /, /a and /a/b. An empty or relative path, a symbolic link or a part that
// cannot be examined gives false.
bool owned_by_root_all_the_way(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t i = 0;; i = path.find('/', i + 1)) {
    std::string part = i == 0 ? "/" : path.substr(0, i);
    struct stat st {};
    if (lstat(part.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !root_only(st)) {
      hlog("Not root's alone: {}", part);
      return false;
    }
    // Here part was the whole path. This test has to come first, as npos + 1 wraps to 0; the next
    // one ends a path with a trailing slash, such as /a/.
    if (i == std::string::npos) return true;
    if (i + 1 >= path.size()) return true;
  }
}

// Makes the ownership and signature checks of check_bundle without needing a request. The program
// is opened only once the ownership holds.
bool vpn_bundle_trusted(const std::string& bundle, const std::string& anchor_pem) {
  const std::string resources = getAbsolutePath(bundle, OVPN_RELATIVE_RESOURCES_PATH, true);
  bool ok = owned_by_root_all_the_way(resources);
  for (const char* name : kBundleFiles) {
    ok = ok && owned_by_root_all_the_way(resources + "/" + name);
  }
  if (!ok) return false;
  codesign::CodeSigningUtils signing(anchor_pem);
  auto ovpn = codesign::open_static_code(getAbsolutePath(bundle, OVPN_RELATIVE_PATH, true));
  return ovpn && signed_and_sealing(signing, *ovpn, OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING);
}

bool fips_active_in(const std::string& providers) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  // Wants the name, version and status lines right below the fips line, in that order. The $ after
  // the last newline matches only at the end of the text or before an empty line, so the entry
  // must be the last of its block.
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(R"(^\s+fips\n\s+name.*\n\s+version.*\n\s+status: active\n$)"),
      UREGEX_MULTILINE, parse_error, status));
  if (U_FAILURE(status)) {
    hlog("error creating regular expression: {}", u_errorName(status));
    return false;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(providers);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  return U_SUCCESS(status) && matcher->find(status);
}

// Verifies openssl before running it, then reads its list of providers. Any failure on the way
// gives false.
bool isFipsProviderUsable(const std::map<std::string, std::string>& environment,
                          const std::string& openssl_path, const std::string& anchor_pem) {
  hlog("openssl binary path: {}", openssl_path);
  codesign::CodeSigningUtils signing(anchor_pem);
  auto code = codesign::open_static_code(openssl_path);
  if (!code || !signed_and_sealing(signing, *code, OPENSSL_BINARY_SIGNING_REQUIREMENTS_STRING)) {
    hlog("openssl sec code validation failed");
    return false;
  }
  auto exe = executable_in_folder(*code);
  if (!exe) {
    hlog("openssl cannot be started: {}", exe.error().message());
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = launch(*exe, {openssl_path, "list", "-providers"}, environment, write_end.get());
  // While the daemon holds its own write end, the read below would never see the end of the
  // output.
  write_end.reset();
  if (pid < 0) return false;
  // The output is read before the wait, as a child facing a full pipe would block and not exit.
  // Its exit status is not used; the printed list decides.
  std::string out = read_to_end(read_end.get()).value_or("");
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (fips_active_in(out)) return true;
  hlog("openssl providers: {}", out);
  return false;
}

namespace {

// A step of the start that ends it: the status the reply carries.
template <class T = void>
using Step = tl::expected<T, StartStatus>;

tl::unexpected<StartStatus> stop_with(StartStatus status) { return tl::unexpected(status); }

// The files the shell handed over, and the configuration they name: vetted, then written where
// only root can change it.
Step<> vet(const StartRequest& request, const StartSettings& settings) {
  const std::string pass_path = request.ovpnMgmtPortPassPath.value_or("");
  const std::string validation_path = request.validationFilePath.value_or("");
  auto user = settings.console_user ? settings.console_user() : std::nullopt;
  hlog("User result: {}", user.value_or("(null)"));
  std::string console_user = user.value_or("");
  // vet_config gets the name without newlines, and an empty name when no console user was found.
  std::erase(console_user, '\n');

  if (isSymbolicLink(pass_path) || isSymbolicLink(validation_path)) {
    hlog("no symbolic links allowed");
    return stop_with(StartStatus::kRequestRefused);
  }
  // Only the shell's own password file: the VPN process reads it as root.
  if (auto pass = read_shell_file(pass_path, settings.vetting.shell_uid, kPasswordFileLimit);
      !pass) {
    hlog("password file not validated");
    return stop_with(StartStatus::kRequestRefused);
  }
  auto config_path = getValidConfigFilePath(validation_path, settings.vetting);
  if (!config_path) {
    hlog("validation failed");
    return stop_with(StartStatus::kRequestRefused);
  }
  auto config = read_shell_file(*config_path, settings.vetting.shell_uid, kConfigFileLimit);
  // This has the same status as the refusal below; only the log line differs.
  if (!config && config.error() == ShellFileError::kTooLarge) {
    hlog("Config file is too large");
    return stop_with(StartStatus::kRequestRefused);
  }
  if (!config || !valid_utf8(*config)) {
    hlog("Failed to read config from daemon.");
    return stop_with(StartStatus::kRequestRefused);
  }
  hlog("validation success");

  // The vetting has logged why it refused.
  auto vetted = vet_config(split_lines(*config), console_user);
  if (!vetted) return stop_with(StartStatus::kConfigRefused);
  // At script-security 1 OpenVPN may call built-in tools such as ip and route, but no user-defined
  // scripts.
  if (auto written = write_vetted_copy(settings.run_dir, *vetted + "script-security 1"); !written) {
    hlog("Failed to write new config from daemon. {}", written.error().message());
    return stop_with(StartStatus::kFailed);
  }

  if (!FileUtils::validateLogFile(settings.out_log)) {
    hlog("out log not validated");
    return stop_with(StartStatus::kLogFileRefused);
  }
  if (!FileUtils::validateLogFile(settings.err_log)) {
    hlog("error log not validated");
    return stop_with(StartStatus::kLogFileRefused);
  }
  return {};
}

// The caller's bundle is root's alone and its VPN program signed: the program, opened once.
Step<codesign::StaticCode> check_bundle(const StartRequest& request,
                                        const StartSettings& settings) {
  // A different path is only logged, not refused: the paths below are built from request.bundle
  // alone.
  if (request.OSXResourcesPath && *request.OSXResourcesPath != request.bundle) {
    hlog("OSXResourcesPath {} is not the caller's bundle {}: using the caller's",
         *request.OSXResourcesPath, request.bundle);
  }
  const std::string resources = getAbsolutePath(request.bundle, OVPN_RELATIVE_RESOURCES_PATH, true);
  bool bundle_ok = owned_by_root_all_the_way(resources);
  for (const char* name : kBundleFiles) {
    bundle_ok = bundle_ok && owned_by_root_all_the_way(resources + "/" + name);
  }
  codesign::CodeSigningUtils signing(settings.anchor_pem);
  auto ovpn = codesign::open_static_code(getAbsolutePath(request.bundle, OVPN_RELATIVE_PATH, true));
  if (!bundle_ok || !ovpn ||
      !signed_and_sealing(signing, *ovpn, OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING)) {
    hlog("openvpn sec code validation failed");
    return stop_with(StartStatus::kBundleNotTrusted);
  }
  // The open file goes on to launch_vpn, where executable_in_folder compares the name in the
  // folder with it.
  return std::move(*ovpn);
}

// Serves settings that carry no tasks. The object is made on first use and lives until the process
// exits, so a start can return while its child is still being waited for.
DaemonTasks& fallback_tasks() {
  static DaemonTasks tasks;
  return tasks;
}

// The started VPN process: signals go through the descriptor, as the pid may have been reused by
// the time they are sent.
struct Launched {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Picks the management port, checks the FIPS provider and starts the VPN process. Throws when
// the process cannot be started.
Step<Launched> launch_vpn(const StartRequest& request, const StartSettings& settings,
                          const codesign::StaticCode& ovpn, StartOvpnResult& result) {
  int32_t port = getAvailableOvpnMgmtPort(settings.port_min, settings.port_max);
  if (port == -1) return stop_with(StartStatus::kNotRunning);
  // Set before the FIPS check, so a refusal there still reports the port that was picked.
  result.ovpnMgmtPort = port;

  const std::string resources = getAbsolutePath(request.bundle, OVPN_RELATIVE_RESOURCES_PATH, true);
  const std::string ovpn_path = getAbsolutePath(request.bundle, OVPN_RELATIVE_PATH, true);
  std::vector<std::string> args = {"--config",
                                   settings.run_dir + "/" + kVettedConfigName,
                                   "--management",
                                   HOST,
                                   std::to_string(port),
                                   request.ovpnMgmtPortPassPath.value_or(""),
                                   "--management-query-passwords",
                                   "--push-peer-info",
                                   "--route-nopull",
                                   "--dh",
                                   "none",
                                   "--ecdh-curve",
                                   "secp256r1:secp384r1:secp521r1"};
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  hlog("Starting OVPN with args: {}", joined);
  // LD_LIBRARY_PATH points only into the checked, root-only folder.
  const std::map<std::string, std::string> environment = {
      {"LD_LIBRARY_PATH", resources},
      {"OPENSSL_MODULES", resources},
      {"OPENSSL_CONF", getAbsolutePath(request.bundle, OPENSSL_CONFIG_RELATIVE_PATH, true)}};
  // The VPN process gets this same environment, so both programs are pointed at the same
  // libraries, modules and OpenSSL configuration.
  if (!isFipsProviderUsable(environment,
                            getAbsolutePath(request.bundle, OPENSSL_RELATIVE_PATH, true),
                            settings.anchor_pem)) {
    hlog("environment is not capable of enforcing fips");
    return stop_with(StartStatus::kFipsUnavailable);
  }

  // Added after the log line, as argv[0]. What gets executed is decided by exe, not by this
  // string.
  args.insert(args.begin(), ovpn_path);
  auto exe = executable_in_folder(ovpn);
  if (!exe) throw std::runtime_error(exe.error().message());
  DaemonTasks& tasks = settings.tasks != nullptr ? *settings.tasks : fallback_tasks();
  Launched started;
  started.pid = launch(*exe, args, environment, -1, &started.pidfd);
  if (started.pid < 0) throw std::runtime_error("cannot start " + ovpn_path);
  if (!started.pidfd) {
    // Not reaped yet, so the pid is still the child's.
    kill(started.pid, SIGKILL);
    tasks.reap_when_done(started.pid, UniqueFd());
    throw std::runtime_error("no descriptor of the started process");
  }
  // The task gets a duplicate, so that it and confirm_running can each close their own descriptor.
  // From here on the child may be reaped at any moment.
  tasks.reap_when_done(started.pid, UniqueFd(fcntl(started.pidfd.get(), F_DUPFD_CLOEXEC, 0)));
  result.ovpnPid = started.pid;
  hlog("Ovpn pid: {}", started.pid);
  hlog("Start process executed");
  return started;
}

// The VPN process runs and alone holds the management port as root; it is killed otherwise.
StartStatus confirm_running(const Launched& started, int32_t port, const StartSettings& settings) {
  const pid_t pid = started.pid;
  auto kill_started = [&started] { pidfd_send_signal(started.pidfd.get(), SIGKILL); };
  hlog("Checking if OVPN process is running");
  bool running = false;
  // Makes up to six checks, the first at once and the others after a pause. The descriptor is
  // asked before the pid, which may belong to another process once the child is reaped.
  for (int check = 0; check < 6; ++check) {
    if (check > 0) std::this_thread::sleep_for(settings.running_pause);
    if (!ended(started.pidfd.get()) && SystemCommands::isOvpnPidRunning(pid)) {
      running = true;
      break;
    }
  }
  if (!running) {
    hlog(">STATE: EXITED openvpn process is off");
    return StartStatus::kNotRunning;
  }
  hlog(">STATE: RUNNING openvpn process is on");
  hlog("Checking if the management port {} is occupied by OVPN PID {}", port, pid);
  std::optional<std::vector<ProcessEntry>> rows;
  // The process needs time to open its port, so up to twelve lookups are made; a failed one counts
  // like an empty one.
  for (int lookup = 0; lookup < 12; ++lookup) {
    rows = PidListener::getPidsFromLsof(port);
    if (rows && !rows->empty()) break;
    std::this_thread::sleep_for(settings.listener_pause);
  }
  // Exactly one row is accepted: a second process on the port fails this even when the VPN process
  // is listed too.
  if (rows && rows->size() == 1 && (*rows)[0].pid == pid && (*rows)[0].user == "root") {
    if (settings.disable_ip_forwarding()) {
      hlog("OVPN process started successfully");
      return StartStatus::kStarted;
    }
    hlog("Failed to disable IP forwarding. Killing OVPN process");
    kill_started();
    return StartStatus::kIpForwardingNotDisabled;
  }
  if (rows && !rows->empty()) {
    hlog("PID occupying port: {} is {}, which is not OVPN PID {}. Killing OVPN process", port,
         (*rows)[0].pid, pid);
  }
  // Also reached when no lookup found a process on the port.
  kill_started();
  return StartStatus::kPortNotTheVpnProcess;
}

}  // namespace

// The pid and port start at -1 and launch_vpn fills them in, so a failure in confirm_running still
// reports both. Exceptions derived from std::exception end here as kFailed, so the caller gets a
// result for them too.
StartOvpnResult startOvpn(const StartRequest& request, const StartSettings& settings) {
  hlog(
      "Received start OVPN request. ovpnMgmtPortPassPath: {}, validationFilePath: {}, "
      "OSXResourcesPath: {}",
      request.ovpnMgmtPortPassPath.value_or(""), request.validationFilePath.value_or(""),
      request.OSXResourcesPath.value_or("(null)"));
  StartOvpnResult result;
  result.ovpnPid = -1;
  result.ovpnMgmtPort = -1;
  result.localNetworkCidrsString = "";
  try {
    if (auto vetted = vet(request, settings); !vetted) {
      result.startStatus = vetted.error();
      return result;
    }
    auto ovpn = check_bundle(request, settings);
    if (!ovpn) {
      result.startStatus = ovpn.error();
      return result;
    }
    auto started = launch_vpn(request, settings, *ovpn, result);
    if (!started) {
      result.startStatus = started.error();
      return result;
    }
    result.startStatus = confirm_running(*started, result.ovpnMgmtPort, settings);
    return result;
  } catch (const std::exception& e) {
    hlog("Error occurred during starting OVPN process: {}", e.what());
    result.startStatus = StartStatus::kFailed;
    return result;
  }
}

}  // namespace wm::helper
