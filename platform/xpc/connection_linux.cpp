#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/socket_peer.h"
#include "platform/xpc/connection.h"

namespace wm::xpc {
namespace {

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return fail("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

Result<void> send_frame(int fd, const Frame& frame) {
  std::string bytes = encode_frame(frame);
  if (bytes.size() > kMaxFrame) return fail("message too large");
  ssize_t n;
  do {
    n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(os_error(errno));
  return {};
}

// Receives one frame; sender_pid gets the kernel's credentials of the sender when asked for.
Result<Frame> recv_frame(int fd, pid_t* sender_pid) {
  std::string buf(kMaxFrame + 1, '\0');
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(os_error(errno));
  if (n == 0) return fail("connection closed");
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return fail("frame too large");
  if (sender_pid != nullptr) {
    *sender_pid = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        *sender_pid = cred.pid;
      }
    }
  }
  buf.resize(static_cast<size_t>(n));
  return decode_frame(buf);
}

}  // namespace

std::optional<uint64_t> process_start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; fields resume after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 22 of stat is the start time; fields after ')' start at 3.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

Result<Connection> Connection::connect_mach_service(const std::string& name, bool privileged,
                                                    const std::string& directory) {
  auto sa = address_of(directory + "/" + name);
  if (!sa) return fail(sa.error());
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error(errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    return fail(os_error(errno).context("Cannot connect to " + name));
  }
  return from_fd(std::move(fd), privileged);
}

Result<Connection> Connection::from_fd(UniqueFd fd, bool privileged) {
  if (privileged) {
    auto peer = socket_peer(fd.get());
    if (!peer) return fail(peer.error());
    if (peer->uid != 0) return fail("service is not privileged");
  }
  auto hello = recv_frame(fd.get(), nullptr);
  if (!hello) return fail(hello.error().context("no hello from the service"));
  if (hello->kind != FrameKind::kHello) return fail("no hello from the service");
  Connection c;
  c.fd_ = std::move(fd);
  c.nonce_ = hello->nonce;
  return c;
}

Result<void> Connection::send_message(const Dictionary& message) {
  return send_frame(fd_.get(), Frame{FrameKind::kMessage, nonce_, message});
}

Result<Dictionary> Connection::send_message_with_reply_sync(
    const Dictionary& message, std::optional<std::chrono::milliseconds> timeout) {
  if (auto sent = send_message(message); !sent) return fail(sent.error());
  pollfd p{fd_.get(), POLLIN, 0};
  int wait = timeout ? static_cast<int>(timeout->count()) : -1;
  int rc;
  do {
    rc = poll(&p, 1, wait);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return fail("no reply in time");
  auto reply = recv_frame(fd_.get(), nullptr);
  if (!reply) return fail(reply.error());
  if (reply->kind != FrameKind::kReply || reply->nonce != nonce_) return fail("unexpected frame");
  return std::move(reply->body);
}

struct Listener::Peer {
  UniqueFd fd;
  PeerInfo info;
  std::string nonce;
  std::shared_ptr<const void> context;
  std::chrono::steady_clock::time_point last_active;
};

Listener::Listener(UniqueFd fd) : listen_fd_(std::move(fd)) {
  epoll_fd_.reset(epoll_create1(EPOLL_CLOEXEC));
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Listener Listener::from_fd(UniqueFd listening_fd) { return Listener(std::move(listening_fd)); }

Result<Listener> Listener::create_mach_service(const std::string& name,
                                               const std::string& directory) {
  const char* fds = std::getenv("LISTEN_FDS");
  const char* pid = std::getenv("LISTEN_PID");
  if (fds != nullptr && std::strcmp(fds, "1") == 0 &&
      (pid == nullptr || std::strtol(pid, nullptr, 10) == getpid())) {
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDNAMES");
    fcntl(3, F_SETFD, FD_CLOEXEC);
    return Listener(UniqueFd(3));
  }
  mkdir(directory.c_str(), 0755);
  std::string path = directory + "/" + name;
  auto sa = address_of(path);
  if (!sa) return fail(sa.error());
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error(errno));
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    return fail(os_error(errno).context("Cannot bind " + path));
  }
  chmod(path.c_str(), 0666);
  if (listen(fd.get(), 16) != 0) return fail(os_error(errno));
  return Listener(std::move(fd));
}

void Listener::stop() {
  uint64_t one = 1;
  (void)!write(stop_fd_.get(), &one, sizeof one);
}

int Listener::next_wait_ms() const {
  using namespace std::chrono;
  std::optional<steady_clock::time_point> next = accept_resumes_;
  for (const auto& [fd, peer] : peers_) {
    auto due = peer->last_active + limits_.idle_timeout;
    if (!next || due < *next) next = due;
  }
  if (!next) return -1;
  auto left = duration_cast<milliseconds>(*next - steady_clock::now()).count();
  // Rounded up, so that a wake-up finds the deadline passed.
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

void Listener::drop_idle() {
  auto now = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (const auto& [fd, peer] : peers_) {
    if (now - peer->last_active >= limits_.idle_timeout) idle.push_back(fd);
  }
  for (int fd : idle) drop(fd);
}

Result<void> Listener::run() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_.get();
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, listen_fd_.get(), &ev) != 0)
    return fail(os_error(errno));
  ev.data.fd = stop_fd_.get();
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, stop_fd_.get(), &ev) != 0)
    return fail(os_error(errno));
  for (;;) {
    // Room for every peer at once: a ready peer is served before idle ones are closed.
    epoll_event events[128];
    int n = epoll_wait(epoll_fd_.get(), events, 128, next_wait_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == stop_fd_.get()) {
        uint64_t count;
        (void)!read(stop_fd_.get(), &count, sizeof count);
        for (auto& [peer_fd, peer] : peers_)
          epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, peer_fd, nullptr);
        peers_.clear();
        return {};
      }
      if (fd == listen_fd_.get()) {
        accept_one();
      } else if (peers_.contains(fd)) {
        serve(fd);
      }
    }
    if (accept_resumes_ && std::chrono::steady_clock::now() >= *accept_resumes_) {
      accept_resumes_.reset();
      ev.data.fd = listen_fd_.get();
      if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, listen_fd_.get(), &ev) != 0)
        return fail(os_error(errno));
    }
    drop_idle();
  }
}

void Listener::accept_one() {
  UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The pending connection stays readable: without a pause this would spin.
      syslog(LOG_ERR, "Cannot accept a connection: %s; retrying in %lld ms",
             os_error_text(errno).c_str(), static_cast<long long>(limits_.accept_pause.count()));
      epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, listen_fd_.get(), nullptr);
      accept_resumes_ = std::chrono::steady_clock::now() + limits_.accept_pause;
    }
    return;
  }
  auto cred = socket_peer(fd.get());
  if (!cred) return;
  // Over the limits the connection is closed unanswered, before any work is done for it.
  if (peers_.size() >= limits_.max_connections) return;
  size_t same_uid = 0;
  for (const auto& [peer_fd, peer] : peers_) same_uid += peer->info.uid == cred->uid;
  if (same_uid >= limits_.max_per_uid) return;
  auto peer = std::make_unique<Peer>();
  peer->info = PeerInfo{cred->pid, cred->uid, cred->gid, process_start_time(cred->pid).value_or(0)};
  struct stat exe {};
  if (stat(("/proc/" + std::to_string(cred->pid) + "/exe").c_str(), &exe) == 0) {
    peer->info.exe_dev = exe.st_dev;
    peer->info.exe_ino = exe.st_ino;
  }
  int one = 1;
  // The kernel then names the sender of every single message, not only the connector.
  setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  // A peer that does not read its hello must not block the loop.
  timeval timeout{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  peer->nonce.resize(kNonceSize);
  if (getrandom(peer->nonce.data(), kNonceSize, 0) != static_cast<ssize_t>(kNonceSize)) return;
  // The peer waits for its hello, so it is still the process that connected while this runs.
  if (on_connect_) peer->context = on_connect_(peer->info);
  if (!send_frame(fd.get(), Frame{FrameKind::kHello, peer->nonce, {}})) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd.get();
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;
  peer->last_active = std::chrono::steady_clock::now();
  peer->fd = std::move(fd);
  int key = peer->fd.get();
  peers_[key] = std::move(peer);
}

void Listener::drop(int fd) {
  epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  peers_.erase(fd);
}

void Listener::serve(int fd) {
  Peer& peer = *peers_.at(fd);
  pid_t sender = 0;
  auto frame = recv_frame(fd, &sender);
  // A malformed frame, or one that does not echo this connection's nonce, ends the connection.
  if (!frame || frame->kind != FrameKind::kMessage || frame->nonce != peer.nonce) {
    drop(fd);
    return;
  }
  if (!handler_) return;
  auto reply = handler_(Message{peer.info, sender, std::move(frame->body), peer.context});
  // The handler may have run for long; the peer's idle time starts after it.
  peer.last_active = std::chrono::steady_clock::now();
  if (reply && !send_frame(fd, Frame{FrameKind::kReply, peer.nonce, *reply})) drop(fd);
}

}  // namespace wm::xpc
