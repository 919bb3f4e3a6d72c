#include "network-manager/statemachine/fair_mutex.h"

namespace wm::nm {

void FairMutex::lock() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  ticket_taken_.notify_all();
  if (now_serving_ == ticket) return;
  std::condition_variable turn;
  waiters_.emplace(ticket, &turn);
  turn.wait(lock, [&] { return now_serving_ == ticket; });
  waiters_.erase(ticket);
}

bool FairMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (next_ticket_ != now_serving_) return false;
  ++next_ticket_;
  ticket_taken_.notify_all();
  return true;
}

void FairMutex::unlock() {
  std::lock_guard lock(mutex_);
  ++now_serving_;
  // Notified under the lock: the waiter's condition lives on its stack and goes away as soon
  // as it can return.
  if (auto next = waiters_.find(now_serving_); next != waiters_.end()) next->second->notify_one();
}

uint64_t FairMutex::contenders() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - now_serving_;
}

void FairMutex::wait_for_contenders(uint64_t count) const {
  std::unique_lock lock(mutex_);
  ticket_taken_.wait(lock, [&] { return next_ticket_ - now_serving_ >= count; });
}

}  // namespace wm::nm
