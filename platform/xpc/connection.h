#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/xpc/dictionary.h"

namespace wm::xpc {

// Where services' sockets live.
inline constexpr const char* kServiceDirectory = "/run/xpc";

// What the kernel said about a peer when it connected.
struct PeerInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // The process's start time in clock ticks since boot; tells a reused pid apart.
  uint64_t start_time = 0;
  // The executable the process ran when it connected; an exec after connecting changes it.
  dev_t exe_dev = 0;
  ino_t exe_ino = 0;
};

// One received message with its sender as the kernel reported it for this very message: 0 when
// the sender has ended since it sent it.
struct Message {
  PeerInfo peer;
  pid_t sender_pid = 0;
  Dictionary body;
  // What the connection handler returned for this connection when it was accepted.
  std::shared_ptr<const void> context;
};

// What a listener holds at most, so that no single user can stop it serving others.
struct ListenerLimits {
  size_t max_connections = 64;
  size_t max_per_uid = 8;
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{10000};
  // When the process or the system is out of descriptors, accepting waits this long.
  std::chrono::milliseconds accept_pause{1000};
};

// A client connection to a service. Every message echoes the nonce the service sent first.
class Connection {
 public:
  // privileged: refuse a service whose socket is not held by root.
  static Result<Connection> connect_mach_service(const std::string& name, bool privileged,
                                                 const std::string& directory = kServiceDirectory);
  // Takes an already connected socket (the hello is read from it).
  static Result<Connection> from_fd(UniqueFd fd, bool privileged);

  Result<void> send_message(const Dictionary& message);
  // Sends and waits for the reply; an error when the connection closes or the wait times out.
  Result<Dictionary> send_message_with_reply_sync(
      const Dictionary& message, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string nonce_;
};

// A service listener: one epoll loop on the calling thread, one message handled at a time.
class Listener {
 public:
  // Returns the reply to send, or none.
  using Handler = std::function<std::optional<Dictionary>(const Message&)>;

  // Takes the socket the supervisor passed (LISTEN_FDS, fd 3), else binds
  // <directory>/<name> itself (mode 0666).
  static Result<Listener> create_mach_service(const std::string& name,
                                              const std::string& directory = kServiceDirectory);
  static Listener from_fd(UniqueFd listening_fd);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Runs once per accepted connection, before the service greets it (the peer is still waiting
  // then); what it returns rides along with every message of that connection.
  using ConnectHandler = std::function<std::shared_ptr<const void>(const PeerInfo&)>;
  void set_connection_handler(ConnectHandler on_connect) { on_connect_ = std::move(on_connect); }
  void set_message_handler(Handler handler) { handler_ = std::move(handler); }
  void set_limits(const ListenerLimits& limits) { limits_ = limits; }

  // Runs until stop(); returns an error only when the loop itself fails.
  Result<void> run();
  // Safe from any thread.
  void stop();

 private:
  struct Peer;
  explicit Listener(UniqueFd fd);
  void accept_one();
  void serve(int fd);
  void drop(int fd);
  void drop_idle();
  int next_wait_ms() const;

  UniqueFd listen_fd_;
  UniqueFd epoll_fd_;
  UniqueFd stop_fd_;
  std::map<int, std::unique_ptr<Peer>> peers_;
  ConnectHandler on_connect_;
  Handler handler_;
  ListenerLimits limits_;
  // Set while accepting pauses for want of descriptors.
  std::optional<std::chrono::steady_clock::time_point> accept_resumes_;
};

// The start time of a process (clock ticks since boot), none when it is gone.
std::optional<uint64_t> process_start_time(pid_t pid);

}  // namespace wm::xpc
