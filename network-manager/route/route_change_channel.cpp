/*
 * Broadcasts route changes from one sender to many independent readers through a single
 * mutex-guarded window of recent changes. Each change is stored once and numbered by the running
 * count, while a reader keeps only the number it wants next, so comparing the two shows whether it
 * is caught up, has something to read or was overrun. Both sides hold the state by shared_ptr,
 * which lets a reader drain the window after the sender is gone.
 */
#include "network-manager/route/route_change_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace wm::nm {

namespace detail {
struct RouteChangeState {
  std::mutex mu;
  std::condition_variable_any ready;
  // Holds the changes numbered [sent - buffer.size(), sent).
  std::deque<RouteChange> buffer;
  uint64_t sent = 0;
  bool closed = false;
};
}  // namespace detail

RouteChangeStream::RouteChangeStream(std::shared_ptr<detail::RouteChangeState> state,
                                     uint64_t next_seq)
    : state_(std::move(state)), next_seq_(next_seq) {}

RouteChangeStream::~RouteChangeStream() = default;

std::optional<RouteChange> RouteChangeStream::take_locked() {
  // Number of the oldest change still held: with sent = 20 and 16 buffered it is 4, so a reader
  // wanting 3 has missed something and one wanting 4 has not.
  const uint64_t oldest = state_->sent - state_->buffer.size();
  if (next_seq_ < oldest) {
    // What is still buffered happened before the reader's fresh listing, which covers it.
    next_seq_ = state_->sent;
    return RouteChange{RouteChange::Kind::kLost, {}};
  }
  if (next_seq_ >= state_->sent) return std::nullopt;
  const RouteChange change = state_->buffer[next_seq_++ - oldest];
  if (change.kind == RouteChange::Kind::kLost) {
    // One fresh listing answers for every loss in a row.
    while (next_seq_ < state_->sent &&
           state_->buffer[next_seq_ - oldest].kind == RouteChange::Kind::kLost) {
      ++next_seq_;
    }
  }
  return change;
}

std::optional<RouteChange> RouteChangeStream::next(std::stop_token stop) {
  // A moved-from stream has no state and reads as ended.
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  state_->ready.wait(lock, stop, [&] { return state_->closed || next_seq_ < state_->sent; });
  // Stopping wins even over a waiting change, which stays unread because next_seq_ has not moved.
  if (stop.stop_requested()) return std::nullopt;
  return take_locked();
}

std::optional<RouteChange> RouteChangeStream::try_next() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return take_locked();
}

RouteChangeSender::RouteChangeSender() : state_(std::make_shared<detail::RouteChangeState>()) {}

RouteChangeSender::~RouteChangeSender() { close(); }

void RouteChangeSender::send(const RouteChange& change) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->buffer.push_back(change);
    if (state_->buffer.size() > kCapacity) state_->buffer.pop_front();
    ++state_->sent;
  }
  state_->ready.notify_all();
}

void RouteChangeSender::send_lost() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->buffer.push_back(RouteChange{RouteChange::Kind::kLost, {}});
    if (state_->buffer.size() > kCapacity) state_->buffer.pop_front();
    ++state_->sent;
  }
  state_->ready.notify_all();
}

void RouteChangeSender::close() const {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->ready.notify_all();
}

RouteChangeStream RouteChangeSender::subscribe() const {
  std::lock_guard lock(state_->mu);
  // Reading sent under the lock fixes the start exactly: no concurrent send can be half counted.
  return RouteChangeStream(state_, state_->sent);
}

}  // namespace wm::nm
