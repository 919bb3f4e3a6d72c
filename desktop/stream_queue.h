#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wm::desktop {

template <class T>
struct QueueState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  size_t capacity = 10;
  size_t senders = 0;
  bool receiver_closed = false;
};

// The sending end of a bounded queue. Copies are more senders of the same queue; when the last
// one is gone the receiver sees the end once the queue is empty.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `item`, waiting for room without a limit; false when the receiver is gone (also
  // while waiting).
  bool send(T item) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(
        lock, [&] { return state_->receiver_closed || state_->items.size() < state_->capacity; });
    if (state_->receiver_closed) return false;
    state_->items.push_back(std::move(item));
    state_->changed.notify_all();
    return true;
  }

  bool same_queue(const Sender& other) const { return state_ == other.state_; }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<QueueState<T>> state_;
};

// The receiving end. Gone or closed, it fails every send, waiting ones included.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; none when every sender is gone and the queue is empty, or when closed.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] {
      return state_->receiver_closed || !state_->items.empty() || state_->senders == 0;
    });
    if (state_->receiver_closed || state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->changed.notify_all();
    return item;
  }

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_closed = true;
    state_->items.clear();
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity = 10) {
  auto state = std::make_shared<QueueState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace wm::desktop
