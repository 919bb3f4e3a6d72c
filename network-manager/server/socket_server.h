#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace wm::nm {

// Binds a listening Unix stream socket at `path` whose file is created with `mode` (less the
// umask). Errors carry the system's text.
Result<UniqueFd> listen_unix(const std::string& path, mode_t mode = 0600);

// Accept errors that say the process or the system ran short of a resource for a while. They
// are retried after a pause; they never end a server.
bool is_transient_accept_error(int error);
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

struct SocketServerOptions {
  // Decides from an accepted connection whether gRPC may serve it; a refused one is closed.
  std::function<bool(int fd)> admit;
  // Target of the server's own log records.
  std::string log_target;
  std::chrono::milliseconds accept_retry_pause = kAcceptRetryPause;
};

// A gRPC server fed from a listening socket of our own: we accept, gRPC serves each connection.
// Owning the accept lets bind errors carry the system's text and lets a caller vet each peer.
class SocketServer {
 public:
  using Options = SocketServerOptions;

  static Result<std::unique_ptr<SocketServer>> start(UniqueFd listener,
                                                     std::vector<grpc::Service*> services,
                                                     Options options = {});
  ~SocketServer();

  // Blocks until the accept loop ends: on an accept error that is not transient (its error) or
  // after stop().
  Result<> wait();
  void stop();

 private:
  SocketServer() = default;
  void accept_loop(std::stop_token stop);
  // Sleeps for the retry pause; false when stop() ended it.
  bool pause();

  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that ends the accept loop's poll
  Options options_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::optional<Error> failure_;
  std::jthread accept_thread_;
};

}  // namespace wm::nm
