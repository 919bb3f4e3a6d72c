/*
 * Exercises the channel through its public interface: where a subscription starts, how lag and
 * repeated losses collapse into one kLost, and how closing or stopping ends a blocking read. Most
 * checks run on one thread and drain a stream without blocking, so their results do not depend on
 * timing. The two wake-up tests use a second thread and join it before looking at what it read.
 */
#include "network-manager/route/route_change_channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wm::nm {
namespace {

RouteChange change(uint8_t n) {
  return {RouteChange::Kind::kAdd, Route{IpAddress::v4({10, n, 0, 0}), 16, std::nullopt, n}};
}

std::vector<RouteChange> drain(RouteChangeStream& stream) {
  std::vector<RouteChange> out;
  while (auto c = stream.try_next()) out.push_back(*c);
  return out;
}

TEST(RouteChangeChannel, StreamSeesOnlyChangesSentAfterItSubscribed) {
  RouteChangeSender sender;
  sender.send(change(1));
  auto stream = sender.subscribe();
  sender.send(change(2));
  sender.send(change(3));
  EXPECT_EQ(drain(stream), (std::vector{change(2), change(3)}));
  EXPECT_EQ(stream.try_next(), std::nullopt);
}

const RouteChange kLost{RouteChange::Kind::kLost, {}};

TEST(RouteChangeChannel, LaggingStreamReadsOneLossInsteadOfWhatItMissed) {
  RouteChangeSender sender;
  auto slow = sender.subscribe();
  auto fast = sender.subscribe();
  for (uint8_t n = 1; n <= 20; ++n) {
    sender.send(change(n));
    ASSERT_EQ(fast.try_next(), change(n));
  }
  // The slow stream still wants number 0 while sent is 20 and the oldest buffered is 4, so it
  // reads one loss and jumps to 20.
  EXPECT_EQ(drain(slow), std::vector{kLost});
  sender.send(change(21));
  EXPECT_EQ(slow.next(), change(21));

  // Exactly full is not behind.
  for (uint8_t n = 1; n <= RouteChangeSender::kCapacity; ++n) sender.send(change(n));
  EXPECT_EQ(drain(slow).size(), RouteChangeSender::kCapacity);
  // The fast stream stopped at 20 and never read change 21, so it is 17 behind where the slow one
  // was 16.
  EXPECT_EQ(drain(fast), std::vector{kLost});
}

TEST(RouteChangeChannel, LossesInARowAreReadAsOne) {
  RouteChangeSender sender;
  auto stream = sender.subscribe();
  sender.send(change(1));
  sender.send_lost();
  sender.send_lost();
  sender.send(change(2));
  sender.send_lost();
  EXPECT_EQ(drain(stream), (std::vector{change(1), kLost, change(2), kLost}));
  // A loss after the reader took the last one is a new loss.
  sender.send_lost();
  EXPECT_EQ(drain(stream), std::vector{kLost});
  EXPECT_EQ(kLost.text(), "Lost");
}

TEST(RouteChangeChannel, ClosingEndsStreamsAfterWhatWasBuffered) {
  // Declared outside the block so that the stream outlives its sender.
  std::optional<RouteChangeStream> stream;
  {
    RouteChangeSender sender;
    stream = sender.subscribe();
    sender.send(change(1));
  }
  EXPECT_EQ(stream->next(), change(1));
  EXPECT_EQ(stream->next(), std::nullopt);
}

TEST(RouteChangeChannel, CloseWakesABlockedReader) {
  RouteChangeSender sender;
  auto stream = sender.subscribe();
  // Starts with a value, so that nullopt after the join proves the reader stored it.
  std::optional<RouteChange> got = change(9);
  std::thread reader([&] { got = stream.next(); });
  // May run before the reader waits; next() then finds the channel closed and returns at once,
  // with the same result.
  sender.close();
  reader.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(RouteChangeChannel, StopTokenWakesABlockedReader) {
  RouteChangeSender sender;
  auto stream = sender.subscribe();
  std::optional<RouteChange> got = change(9);
  std::jthread reader([&](std::stop_token stop) { got = stream.next(stop); });
  reader.request_stop();
  reader.join();
  EXPECT_EQ(got, std::nullopt);
  // The sender is untouched: the stream still works.
  sender.send(change(4));
  EXPECT_EQ(stream.next(), change(4));
}

}  // namespace
}  // namespace wm::nm
