#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/impl/service_type.h>

#include "common/result.h"
#include "common/unique_fd.h"

namespace wm::nm {

// Binds a listening Unix stream socket at `path`. Errors carry the system's text.
Result<UniqueFd> listen_unix(const std::string& path);

// A gRPC server fed from a listening socket of our own: we accept, gRPC serves each connection.
// Owning the accept lets bind errors carry the system's text and lets a caller vet each peer.
class SocketServer {
 public:
  // Decides from an accepted connection whether gRPC may serve it; a refused one is closed.
  using Admit = std::function<bool(int fd)>;

  static Result<std::unique_ptr<SocketServer>> start(UniqueFd listener,
                                                     std::vector<grpc::Service*> services,
                                                     Admit admit = {});
  ~SocketServer();

  // Blocks until the accept loop ends: on a failed accept (its error) or after stop().
  Result<> wait();
  void stop();

 private:
  SocketServer() = default;
  void accept_loop(std::stop_token stop);

  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that ends the accept loop's poll
  Admit admit_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::optional<Error> failure_;
  std::jthread accept_thread_;
};

}  // namespace wm::nm
