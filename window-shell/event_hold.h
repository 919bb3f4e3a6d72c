#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "window-shell/dispatcher.h"

namespace wm::shell {

// How many events one page may have waiting for its listeners.
inline constexpr size_t kHeldEventLimit = 64;

struct PageEvent {
  std::string name;
  Json payload;
};

// The events of one window's page. The page gets an event at once when it listens for its name;
// until it does, the latest event of each name is held (the oldest dropped beyond the limit) and
// handed over when it starts listening. A page that loads before the program's first answers
// thus still sees them.
class EventHold {
 public:
  explicit EventHold(size_t limit = kHeldEventLimit) : limit_(limit) {}

  // True when the page is to get the event now. Otherwise it is held, unless `hold` is false (a
  // momentary signal that means nothing later).
  bool emit(const std::string& name, const Json& payload, bool hold = true);

  // The page starts (or stops) listening for `name`: the held event of that name, if any, which
  // it is to get now.
  std::optional<PageEvent> listen(const std::string& name, bool on);

  // A new document: it listens for nothing yet; what is held stays for it.
  void page_loaded() { listening_.clear(); }

  // Held events, oldest first.
  const std::deque<PageEvent>& held() const { return held_; }

 private:
  size_t limit_;
  std::set<std::string, std::less<>> listening_;
  std::deque<PageEvent> held_;
};

}  // namespace wm::shell
