/*
 * Keeps a page's events back until their name is listened for, holding one per name at most.
 */
#include "window-shell/event_hold.h"

#include <algorithm>

namespace wm::shell {

bool EventHold::emit(const std::string& name, const Json& payload, bool hold) {
  if (listening_.contains(name)) return true;
  // With a limit of 0 the size check below would pop from an empty deque.
  if (!hold || limit_ == 0) return false;
  auto same =
      std::find_if(held_.begin(), held_.end(), [&](const PageEvent& e) { return e.name == name; });
  // Removed before the limit check, so a repeated name moves to the back without pushing out
  // another event.
  if (same != held_.end()) held_.erase(same);
  if (held_.size() >= limit_) held_.pop_front();
  held_.push_back({name, payload});
  return false;
}

std::optional<PageEvent> EventHold::listen(const std::string& name, bool on) {
  if (!on) {
    listening_.erase(name);
    return std::nullopt;
  }
  listening_.insert(name);
  auto held =
      std::find_if(held_.begin(), held_.end(), [&](const PageEvent& e) { return e.name == name; });
  if (held == held_.end()) return std::nullopt;
  PageEvent event = std::move(*held);
  held_.erase(held);
  return event;
}

}  // namespace wm::shell
