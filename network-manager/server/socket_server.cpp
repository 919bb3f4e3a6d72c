/*
 * Runs a gRPC server on connections that this code accepts itself. A background thread polls the
 * listening socket together with an eventfd, passes each new connection through the optional admit
 * check and hands its descriptor to gRPC. The loop's result reaches wait() through done_ and
 * failure_ under the mutex, while stop() ends the loop by writing to the eventfd.
 */
#include "network-manager/server/socket_server.h"

#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "contracts/grpc_settings.h"
#include "plugin-lib/logging.h"

namespace wm::nm {

// The length check leaves room for the closing NUL: with Linux's 108-byte sun_path, a path of 107
// bytes passes and one of 108 fails with ENAMETOOLONG before a socket is made.
Result<UniqueFd> listen_unix(const std::string& path, mode_t mode) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(os_error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error_text(errno));
  // Linux creates the socket file with the socket's own mode (less the umask): set before bind,
  // the file never exists with a wider one.
  if (::fchmod(fd.get(), mode) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(os_error_text(errno));
  }
  return fd;
}

bool is_transient_accept_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The thread starts last because accept_loop uses the listener, the options, the eventfd and the
// server without a lock. It keeps a raw pointer, which stays valid when the unique_ptr moves to
// the caller, since the object itself does not move.
Result<std::unique_ptr<SocketServer>> SocketServer::start(UniqueFd listener,
                                                          std::vector<grpc::Service*> services,
                                                          Options options) {
  std::unique_ptr<SocketServer> self(new SocketServer());
  self->listener_ = std::move(listener);
  self->options_ = std::move(options);
  self->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!self->wake_) return fail(os_error_text(errno));

  grpc::ServerBuilder builder;
  contracts::apply_server_defaults(builder);
  for (auto* service : services) builder.RegisterService(service);
  self->server_ = builder.BuildAndStart();
  if (!self->server_) return fail("the gRPC server could not be built");

  self->accept_thread_ =
      std::jthread([raw = self.get()](std::stop_token stop) { raw->accept_loop(stop); });
  return self;
}

// The order matters: the loop passes server_ to gRPC, so the thread is joined, by assigning an
// empty jthread over it, before the server shuts down. The deadline of now gives running calls no
// grace period.
SocketServer::~SocketServer() {
  stop();
  accept_thread_ = {};
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

// The stop token alone cannot wake a thread blocked in poll, so the eventfd is written as well.
// Nothing reads it back, so it stays readable and also ends a poll that begins after this call.
void SocketServer::stop() {
  accept_thread_.request_stop();
  const uint64_t one = 1;
  if (wake_) [[maybe_unused]]
    auto n = ::write(wake_.get(), &one, sizeof one);
}

Result<> SocketServer::wait() {
  std::unique_lock lock(mutex_);
  // The predicate lets a caller that arrives after the loop has ended return at once. failure_ is
  // copied, not moved, so a later wait() gives the same result.
  done_cv_.wait(lock, [&] { return done_; });
  if (failure_) return fail(*failure_);
  return {};
}

bool SocketServer::pause() {
  pollfd wake = {wake_.get(), POLLIN, 0};
  const auto ms = static_cast<int>(options_.accept_retry_pause.count());
  // Zero means the pause ran its full time; a positive count means that the eventfd became
  // readable.
  return ::poll(&wake, 1, ms) <= 0;
}

void SocketServer::accept_loop(std::stop_token stop) {
  std::optional<Error> failure;
  // Failed accepts since the last one that worked: only the first and the recovery are logged,
  // so a lasting shortage writes two lines, not ten a second.
  uint64_t failed_accepts = 0;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = Error(os_error_text(errno));
      break;
    }
    // Checked before the accept, so a stop wins over a connection that is ready in the same poll.
    if (fds[1].revents != 0) break;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      // A peer that gave up before we accepted is not a failure of the server.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      // Saved at once, because the logging below may change errno.
      const int error = errno;
      if (!is_transient_accept_error(error)) {
        failure = Error(os_error_text(error));
        break;
      }
      if (failed_accepts++ == 0) {
        WM_LOG(kError, options_.log_target,
               "Failed to accept a connection: " + os_error_text(error) + "; retrying every " +
                   std::to_string(options_.accept_retry_pause.count()) + " ms");
      }
      // The waiting connection keeps the listener readable, so without this pause poll would
      // return immediately and the loop would spin.
      if (!pause()) break;
      continue;
    }
    if (failed_accepts != 0) {
      WM_LOG(
          kInfo, options_.log_target,
          "Accepting connections again after " + std::to_string(failed_accepts) + " failed tries");
      failed_accepts = 0;
    }
    if (options_.admit && !options_.admit(conn.get())) continue;
    // release() gives the descriptor up to gRPC; a refused connection never gets here and is
    // closed by conn's destructor.
    grpc::AddInsecureChannelFromFd(server_.get(), conn.release());
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  failure_ = std::move(failure);
  done_cv_.notify_all();
}

}  // namespace wm::nm
