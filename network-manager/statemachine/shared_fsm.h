#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "network-manager/statemachine/fair_mutex.h"
#include "network-manager/statemachine/plugin_fsm.h"

namespace wm::nm {

// The one state machine of the process behind its fair mutex. Held through
// std::shared_ptr<SharedFsm> by every source of input; each takes the lock for its whole sequence.
class SharedFsm {
 public:
  explicit SharedFsm(std::unique_ptr<PluginFsm> fsm) : fsm_(std::move(fsm)) {}

  static std::shared_ptr<SharedFsm> make(PluginFsmContext context,
                                         std::unique_ptr<PluginActions> actions, Clock& clock) {
    return std::make_shared<SharedFsm>(
        std::make_unique<PluginFsm>(std::move(context), std::move(actions), clock));
  }

  // Exclusive access for as long as the guard lives.
  class Guard {
   public:
    explicit Guard(SharedFsm& owner) : lock_(owner.mutex_), fsm_(*owner.fsm_) {}
    PluginFsm& operator*() const { return fsm_; }
    PluginFsm* operator->() const { return &fsm_; }

   private:
    std::unique_lock<FairMutex> lock_;
    PluginFsm& fsm_;
  };

  Guard lock() { return Guard(*this); }

  // Runs f(PluginFsm&) under the lock and returns what it returns.
  template <class F>
  std::invoke_result_t<F, PluginFsm&> with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(*fsm_);
  }

  // Lock, dispatch one input, drain only after a successful dispatch, unlock.
  DispatchResult dispatch_and_drain(FsmInput input) {
    std::lock_guard lock(mutex_);
    return fsm_->dispatch_and_drain(std::move(input));
  }

  FairMutex& mutex() { return mutex_; }

 private:
  FairMutex mutex_;
  std::unique_ptr<PluginFsm> fsm_;
};

using SharedFsmHandle = std::shared_ptr<SharedFsm>;

}  // namespace wm::nm
