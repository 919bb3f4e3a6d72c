#include "network-manager/statemachine/fair_mutex.h"

namespace wm::nm {

void FairMutex::lock() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  // Contender counters watch the same variable.
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_serving_ == ticket; });
}

bool FairMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (next_ticket_ != now_serving_) return false;
  ++next_ticket_;
  changed_.notify_all();
  return true;
}

void FairMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++now_serving_;
  }
  changed_.notify_all();
}

uint64_t FairMutex::contenders() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - now_serving_;
}

void FairMutex::wait_for_contenders(uint64_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return next_ticket_ - now_serving_ >= count; });
}

}  // namespace wm::nm
