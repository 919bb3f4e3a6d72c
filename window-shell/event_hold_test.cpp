/*
 * Walks an EventHold through emitting, listening and page loads, comparing what it still holds
 * after the main steps. Order matters in these comparisons, since the oldest event is the first to
 * be dropped.
 */
#include "window-shell/event_hold.h"

#include <gtest/gtest.h>

#include <vector>

namespace wm::shell {
namespace {

// One "name=payload" text per held event, oldest first; text payloads keep their JSON quotes.
std::vector<std::string> held_names(const EventHold& hold) {
  std::vector<std::string> names;
  for (const auto& e : hold.held()) names.push_back(e.name + "=" + e.payload.dump());
  return names;
}

TEST(EventHold, EventsWaitForTheirListenerAndGoOutOnceAsItListens) {
  EventHold hold;
  EXPECT_FALSE(hold.emit("auth", "signed-in"));
  EXPECT_FALSE(hold.emit("status", 1));
  EXPECT_FALSE(hold.emit("auth", "signed-out"));  // the latest of a name replaces the older
  EXPECT_EQ(held_names(hold), (std::vector<std::string>{"status=1", "auth=\"signed-out\""}));

  auto auth = hold.listen("auth", true);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->name, "auth");
  EXPECT_EQ(auth->payload, "signed-out");
  EXPECT_FALSE(hold.listen("auth", true));  // handed over once
  EXPECT_TRUE(hold.emit("auth", "pending"));
  // The event just emitted went straight to the listener, so it is not held.
  EXPECT_EQ(held_names(hold), (std::vector<std::string>{"status=1"}));

  // No longer listening: held again. A new document starts listening to nothing.
  hold.listen("auth", false);
  EXPECT_FALSE(hold.emit("auth", "a"));
  // Takes "a" out again, so the "b" below is not merely a replacement.
  ASSERT_TRUE(hold.listen("auth", true));
  hold.page_loaded();
  EXPECT_FALSE(hold.emit("auth", "b"));
  EXPECT_EQ(held_names(hold), (std::vector<std::string>{"status=1", "auth=\"b\""}));
  EXPECT_FALSE(hold.listen("other", true));
}

TEST(EventHold, AtMostTheLimitOldestDroppedFirstMomentarySignalsNotHeld) {
  EventHold hold(3);
  EXPECT_FALSE(hold.emit("close", nullptr, false));
  EXPECT_TRUE(hold.held().empty());
  // With room for 3, e0 and e1 are dropped. Emitting e2 again then moves it behind e4 and drops
  // nothing.
  for (int i = 0; i < 5; ++i) hold.emit("e" + std::to_string(i), i);
  hold.emit("e2", 22);
  EXPECT_EQ(held_names(hold), (std::vector<std::string>{"e3=3", "e4=4", "e2=22"}));
  EXPECT_FALSE(hold.listen("e0", true));

  EventHold full;
  for (size_t i = 0; i < 1000; ++i) full.emit("n" + std::to_string(i), i);
  ASSERT_EQ(full.held().size(), kHeldEventLimit);
  // Of n0 to n999 the last 64 stay, so the front is n936.
  EXPECT_EQ(full.held().front().name, "n" + std::to_string(1000 - kHeldEventLimit));
  EXPECT_EQ(full.held().back().name, "n999");
}

}  // namespace
}  // namespace wm::shell
