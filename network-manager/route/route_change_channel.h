#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "network-manager/route/route.h"

namespace wm::nm {

namespace detail {
struct RouteChangeState;
}

// One subscription to a RouteChangeSender. Sees the changes sent after it subscribed; when it
// falls more than RouteChangeSender::kCapacity changes behind, it skips everything buffered and
// reads one kLost change instead, since its reader must list the table afresh anyway.
// A stream may be moved to and read from any thread.
class RouteChangeStream {
 public:
  RouteChangeStream(RouteChangeStream&&) noexcept = default;
  RouteChangeStream& operator=(RouteChangeStream&&) noexcept = default;
  ~RouteChangeStream();

  // Blocks until the next change. nullopt once the sender is closed and what it buffered has been
  // read, or as soon as `stop` is requested.
  std::optional<RouteChange> next(std::stop_token stop = {});
  // The next change if one is waiting; never blocks.
  std::optional<RouteChange> try_next();

 private:
  friend class RouteChangeSender;
  RouteChangeStream(std::shared_ptr<detail::RouteChangeState> state, uint64_t next_seq);
  std::optional<RouteChange> take_locked();

  std::shared_ptr<detail::RouteChangeState> state_;
  uint64_t next_seq_ = 0;
};

// The sending side of a broadcast channel of route changes with room for kCapacity changes.
// A slow subscriber never blocks send(). Destroying or closing the sender ends every stream.
class RouteChangeSender {
 public:
  static constexpr size_t kCapacity = 16;

  RouteChangeSender();
  RouteChangeSender(const RouteChangeSender&) = delete;
  RouteChangeSender& operator=(const RouteChangeSender&) = delete;
  ~RouteChangeSender();

  void send(const RouteChange& change) const;
  // Tells every stream that changes were lost. A stream reads several in a row as one.
  void send_lost() const;
  void close() const;
  RouteChangeStream subscribe() const;

 private:
  std::shared_ptr<detail::RouteChangeState> state_;
};

}  // namespace wm::nm
