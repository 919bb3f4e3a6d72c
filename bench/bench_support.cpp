#include "bench/bench_support.h"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "contracts/grpc_settings.h"
#include "network-manager/server/lifecycle.h"
#include "plugin-lib/filesystem.h"
#include "tools/standin_shell/broker_service.h"
#include "tools/standin_shell/shell_services.h"
#include "tools/standin_shell/shell_state.h"

extern char** environ;

namespace wm::bench {
namespace {

// The pointers refer to the strings of `argv`, so the result is usable only while that vector
// lives unchanged. The closing null ends the array, as exec requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// An empty `log_path` leaves the child on the caller's own output. The caller has to reap the
// returned pid, with wait_status() for instance.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // File actions run in the order they were added, so descriptor 2 copies the log just opened
    // and not the caller's standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  auto args = c_argv(argv);
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + os_error_text(error));
  return pid;
}

// Returns the raw wait status, which tells an exit from death by a signal. A wait interrupted by a
// signal handler is simply repeated.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid: " + os_error_text(errno));
  }
  return status;
}

// The message carries the raw status: exit code 1 shows as 256, death by SIGKILL as 9.
void check_exit(const std::string& what, int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(what + " failed (wait status " + std::to_string(status) + ")");
  }
}

void check(const grpc::Status& status, const std::string& what) {
  if (!status.ok()) {
    throw std::runtime_error(what + ": " + std::to_string(status.error_code()) + " " +
                             status.error_message());
  }
}

// gRPC deadlines are absolute points in time, so each call has to compute its own just before it
// starts.
std::chrono::system_clock::time_point deadline_in(std::chrono::seconds seconds) {
  return std::chrono::system_clock::now() + seconds;
}

}  // namespace

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pidfd turns readable when the process ends, which gives stop() something to wait on with a
// time limit. It is opened from pid_, so pid_ must stay declared before pidfd_.
Child::Child(const std::vector<std::string>& argv, const std::string& log_path)
    : pid_(spawn(argv, log_path)), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))) {
  if (!pidfd_) throw std::runtime_error("pidfd_open: " + os_error_text(errno));
}

// After an explicit stop() pid_ is -1 and nothing is left to do here.
Child::~Child() {
  if (pid_ > 0) (void)stop();
}

int Child::stop(std::chrono::milliseconds grace) {
  // A repeated call returns 0, not the status of the first one.
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  // waitpid has no time limit, so the grace period is spent in poll. The ended child stays a
  // zombie until wait_status() below, so its pid cannot pass to another process before the
  // SIGKILL.
  pollfd ended{pidfd_.get(), POLLIN, 0};
  // Anything but one ready descriptor, a timeout or a poll error alike, leads to SIGKILL, so that
  // the wait that follows ends.
  if (::poll(&ended, 1, static_cast<int>(grace.count())) != 1) ::kill(pid_, SIGKILL);
  const int status = wait_status(pid_);
  // Once reaped, the pid may be reused by the system and must not be signalled again.
  pid_ = -1;
  return status;
}

void run(const std::vector<std::string>& argv) {
  check_exit(argv[0], wait_status(spawn(argv, "")));
}

void sh(const std::string& command) { run({"/bin/sh", "-c", command}); }

std::string capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose returns a status in the form waitpid gives, so the same check applies. Output read from
  // a failing command is discarded by the throw.
  check_exit(command, ::pclose(pipe));
  return out;
}

// One `ip` process handles all the lines, which spares a process start per route when thousands
// are added.
void ip_batch(const std::vector<std::string>& lines) {
  char path[] = "/tmp/bench-ip-batch-XXXXXX";
  const UniqueFd fd(::mkstemp(path));
  if (!fd) throw std::runtime_error("mkstemp: " + os_error_text(errno));
  {
    // The inner scope closes the stream, and so flushes it, before `ip` opens the file by name.
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << '\n';
  }
  run({"ip", "-batch", path});
  ::unlink(path);
}

void set_up_veth() {
  // Both ends are brought up because a veth link has carrier only while its peer is up too. The
  // /24 address puts kGateway on the link, without which the kernel would refuse routes through
  // it. A second call in the same namespace throws, since veth0 then exists.
  sh("ip link add veth0 type veth peer name veth1 && ip link set veth0 up && "
     "ip link set veth1 up && ip addr add 192.0.2.2/24 dev veth0");
}

void add_route(contracts::RoutesClient& client, const std::string& cidr) {
  tessel::plugins::networkmanager::AddRouteRequest request;
  request.set_destination_cidr(cidr);
  request.set_interface_name("veth0");
  request.set_gateway(kGateway);
  request.set_caller_id("bench");
  if (auto added = client.add_route(request); !added) {
    throw std::runtime_error("AddRoute " + cidr + ": " + added.error().text());
  }
}

// Names the same interface and caller as add_route(), but no gateway.
void delete_route(contracts::RoutesClient& client, const std::string& cidr) {
  tessel::plugins::networkmanager::DeleteRouteRequest request;
  request.set_destination_cidr(cidr);
  request.set_interface_name("veth0");
  request.set_caller_id("bench");
  if (auto deleted = client.delete_route(request); !deleted) {
    throw std::runtime_error("DeleteRoute " + cidr + ": " + deleted.error().text());
  }
}

size_t kernel_route_count() {
  const std::string out = capture("ip -4 route show table main");
  size_t lines = 0;
  for (const char c : out) lines += c == '\n';
  return lines;
}

long vm_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmRSS:"; stol then passes over the padding and stops before the
    // unit. A process that is gone yields no such line and ends in the throw below.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmRSS for " + std::to_string(pid));
}

std::string lifecycle_socket_path() { return plugin::build_socket_path(nm::kLifecycleSocketName); }

Lifecycle::Lifecycle(const std::string& socket_path) {
  auto channel = grpc::CreateChannel("unix:" + socket_path, grpc::InsecureChannelCredentials());
  // The daemon may still be starting: the channel retries until the socket answers.
  if (!channel->WaitForConnected(deadline_in(std::chrono::seconds(20)))) {
    throw std::runtime_error("lifecycle socket does not answer: " + socket_path);
  }
  // Creating a stub does not connect, so without the wait above a missing daemon would show only
  // at the first call.
  stub_ = tessel::plugins::Lifecycle::NewStub(channel);
}

void Lifecycle::initialize() {
  grpc::ClientContext context;
  context.set_deadline(deadline_in(std::chrono::seconds(60)));
  tessel::plugins::InitializeResponse response;
  check(stub_->Initialize(&context, {}, &response), "Initialize");
}

void Lifecycle::activate() {
  grpc::ClientContext context;
  context.set_deadline(deadline_in(std::chrono::seconds(120)));
  tessel::plugins::ActivateResponse response;
  check(stub_->Activate(&context, {}, &response), "Activate");
  // The call can succeed at the gRPC level and still carry a refusal in its body, so both are
  // checked.
  if (response.status_code() != 200) throw std::runtime_error("Activate: " + response.message());
}

void Lifecycle::deactivate() {
  grpc::ClientContext context;
  context.set_deadline(deadline_in(std::chrono::seconds(120)));
  tessel::plugins::DeactivateResponse response;
  check(stub_->Deactivate(&context, {}, &response), "Deactivate");
  if (response.status_code() != 200) throw std::runtime_error("Deactivate: " + response.message());
}

// Returns the state as a plain number; the benchmarks take 2 for active.
int Lifecycle::heartbeat() {
  grpc::ClientContext context;
  context.set_deadline(deadline_in(std::chrono::seconds(60)));
  tessel::plugins::HeartbeatResponse response;
  check(stub_->Heartbeat(&context, {}, &response), "Heartbeat");
  return response.plugin_state();
}

// Members are destroyed in reverse order: the servers go before the services registered with them,
// and the state, over which the services and the broker are built, goes last.
struct InProcessShell::Parts {
  std::unique_ptr<tools::ShellState> state;
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<tools::BrokerService> broker;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::Server> broker_server;
};

InProcessShell::InProcessShell(const std::string& folder) : parts_(std::make_unique<Parts>()) {
  auto state = tools::ShellState::open("", "");
  if (!state) throw std::runtime_error(state.error().full());
  parts_->state = std::move(*state);
  parts_->services = tools::make_shell_services(*parts_->state);
  grpc::ServerBuilder builder;
  contracts::apply_server_defaults(builder);
  // `folder` is joined to the socket name as it is, so it has to end with a slash.
  builder.AddListeningPort("unix:" + folder + "wendmereclient-shell.sock",
                           grpc::InsecureServerCredentials());
  // The builder keeps plain pointers; ownership stays with parts_, which has to outlive the
  // server.
  for (auto& service : parts_->services) builder.RegisterService(service.get());
  parts_->server = builder.BuildAndStart();

  parts_->broker = std::make_unique<tools::BrokerService>(*parts_->state);
  grpc::ServerBuilder broker_builder;
  contracts::apply_server_defaults(broker_builder);
  broker_builder.AddListeningPort("unix:" + folder + "wendmereclient-messagebroker.sock",
                                  grpc::InsecureServerCredentials());
  broker_builder.RegisterService(parts_->broker.get());
  parts_->broker_server = broker_builder.BuildAndStart();
  // BuildAndStart reports failure with a null pointer, not an exception.
  if (!parts_->server || !parts_->broker_server) {
    throw std::runtime_error("stand-in shell cannot listen in " + folder);
  }
}

InProcessShell::~InProcessShell() {
  parts_->broker->shutdown();
  // A deadline of now cancels calls still running, so a stream held open by a client does not
  // delay the end of the benchmark.
  const auto now = std::chrono::system_clock::now();
  parts_->broker_server->Shutdown(now);
  parts_->server->Shutdown(now);
}

}  // namespace wm::bench
