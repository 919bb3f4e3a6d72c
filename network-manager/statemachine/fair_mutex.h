#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace wm::nm {

// A mutex that serves its waiters in arrival order (ticket lock), so no source of state-machine
// input can be overtaken indefinitely by the others. Meets the Lockable requirements.
class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  // Callers that hold the lock or wait for it.
  uint64_t contenders() const;
  // Blocks until at least `count` callers hold or wait for the lock; lets tests line up
  // waiters in a known order without timing.
  void wait_for_contenders(uint64_t count) const;

 private:
  mutable std::mutex mutex_;
  // Each blocked caller waits on its own condition, so a handover wakes only the next ticket.
  std::map<uint64_t, std::condition_variable*> waiters_;
  // For wait_for_contenders only; signalled when a ticket is taken.
  mutable std::condition_variable ticket_taken_;
  uint64_t next_ticket_ = 0;
  uint64_t now_serving_ = 0;
};

}  // namespace wm::nm
