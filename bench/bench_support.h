#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "contracts/routes_client.h"
#include "contracts/tessel_plugins.grpc.pb.h"

// What the benchmarks share: child processes, the `ip` tool, the daemon's lifecycle socket and an
// in-process stand-in shell. They run as root inside tests/nsrun.sh; any failure throws.
namespace wm::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

// A child process with its output in a file; terminated and reaped when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log_path);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // SIGTERM, then SIGKILL if it has not ended within `grace`; returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

// Runs a program (no shell) and waits; throws unless it exits 0.
void run(const std::vector<std::string>& argv);
// Runs a shell command line; throws unless it exits 0.
void sh(const std::string& command);
// Runs a shell command line and returns its standard output.
std::string capture(const std::string& command);
// `ip -batch` over the given lines.
void ip_batch(const std::vector<std::string>& lines);

// veth0 (192.0.2.2/24, up) with its peer veth1; routes go via kGateway.
inline constexpr const char* kGateway = "192.0.2.1";
void set_up_veth();

// AddRoute of `cidr` via kGateway on veth0, and DeleteRoute of it, for the caller "bench"
// through the daemon's Routes service.
void add_route(contracts::RoutesClient& client, const std::string& cidr);
void delete_route(contracts::RoutesClient& client, const std::string& cidr);

// Number of routes in the main IPv4 table.
size_t kernel_route_count();

// VmRSS of a process in KiB.
long vm_rss_kib(pid_t pid);

// The daemon's lifecycle service on its Unix socket.
class Lifecycle {
 public:
  explicit Lifecycle(const std::string& socket_path);
  void initialize();
  void activate();
  void deactivate();
  // plugin_state
  int heartbeat();

 private:
  std::unique_ptr<tessel::plugins::Lifecycle::Stub> stub_;
};

// The daemon's built-in lifecycle socket.
std::string lifecycle_socket_path();

// Auth, storage and broker of the stand-in shell, served from this process on the sockets of
// `folder`, storage in memory only: the shell's own cost stays out of the daemon's figures.
class InProcessShell {
 public:
  explicit InProcessShell(const std::string& folder);
  ~InProcessShell();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace wm::bench
