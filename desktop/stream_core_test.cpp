/*
 * Tests the stream code from its parts up to the whole: the bounded request queue, add_message
 * over a SenderSlot, the token slots, a single call, and StreamCycle against a shell running in
 * the same process. Harness joins a cycle to that shell and turns the profile's callbacks into
 * texts in Events, which the tests poll because the cycle runs on its own thread. JSON script
 * lines decide what the shell does with a stream. FastClock stands in for the real pauses, so
 * retries are counted instead of waited for.
 */
#include "desktop/stream_core.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/testing/temp_folder.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"
#include "desktop/channel.h"
#include "desktop/log_capture.h"
#include "desktop/log_lines_test_util.h"
#include "desktop/tessel_shell_ui.grpc.pb.h"
#include "desktop/tessel_shell_ui.pb.h"
#include "tools/standin_shell/in_process_user_shell.h"

namespace wm::desktop {
namespace {

using namespace std::chrono_literals;
namespace ui = tessel::shell;
using Request = ui::ShellCommunicationChannelRequest;
using Response = ui::ShellCommunicationChannelResponse;

// A clock that only counts: every pause is recorded and takes a millisecond.
struct FastClock {
  // The cycle's thread appends to `pauses` while the test's thread reads it.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> pauses;
  // The returned function holds `this`, so the clock must outlive whatever sleeps with it.
  Sleep sleep() {
    return [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mutex);
        pauses.push_back(d);
      }
      // This is outside the lock, so count() and all() are not held up; the real millisecond keeps
      // a retry loop from spinning.
      std::this_thread::sleep_for(1ms);
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return pauses.size();
  }
  std::vector<std::chrono::milliseconds> all() {
    std::lock_guard lock(mutex);
    return pauses;
  }
};

TEST(StreamQueue, RoomOfTenThenWaitsUncounted) {
  auto [sender, receiver] = make_queue<int>(kRequestQueueRoom);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender.send(i));
  std::atomic<bool> sent{false};
  // The ten sends above filled the queue, so this one has to block until something is received.
  std::jthread eleventh([&, s = sender] {
    // The captured `s` is const in a lambda that is not mutable, so the send goes through a local
    // copy.
    auto copy = s;
    sent = copy.send(10);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);  // waiting for room, not failed
  // Taking the 0 frees one place, which lets the eleventh send finish; without it the join below
  // would hang.
  EXPECT_EQ(receiver.receive(), 0);
  eleventh.join();
  EXPECT_TRUE(sent);
}

TEST(StreamQueue, ClosedReceiverFailsWaitingAndLaterSends) {
  auto [sender, receiver] = make_queue<int>(1);
  ASSERT_TRUE(sender.send(1));
  // The queue has room for one and already holds 1, so this send waits until the close wakes it
  // with false.
  auto waiting = std::async(std::launch::async, [s = sender]() mutable { return s.send(2); });
  // Gives the send time to block. Should it start late, it meets a closed queue and the expected
  // result is the same.
  std::this_thread::sleep_for(30ms);
  receiver.close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(sender.send(3));
}

TEST(StreamQueue, LastSenderGoneEndsTheRequests) {
  auto [sender, receiver] = make_queue<int>(10);
  {
    // Copying the sender, moving it back and destroying the copy must neither close the queue nor
    // lose the 7.
    Sender<int> copy = sender;
    ASSERT_TRUE(copy.send(7));
    sender = std::move(copy);
  }
  ASSERT_EQ(receiver.receive(), 7);
  // The queue is empty but a sender is alive, so the receive waits. Moving that sender into
  // `gone`, which dies at once, must end the wait without a value.
  auto end = std::async(std::launch::async, [&r = receiver] { return r.receive(); });
  std::this_thread::sleep_for(30ms);
  { auto gone = std::move(sender); }
  EXPECT_EQ(end.get(), std::nullopt);
}

TEST(AddMessage, GivesUpAfterTheProfilesAttempts) {
  for (const auto& profile : {kMainWindowAddMessage, kTrayAddMessage}) {
    SenderSlot<Request> slot("StreamManager");
    FastClock clock;
    add_message(slot, Request{}, profile, clock.sleep());
    // The last failed attempt returns without sleeping, so 1000 attempts make 999 pauses and 1001
    // make 1000.
    EXPECT_EQ(clock.count(), static_cast<size_t>(profile.max_attempts - 1)) << profile.entry_line;
  }
}

TEST(AddMessage, OnTheStreamsOwnThreadAReplyIsTriedOnceThenDropped) {
  auto& log = LogCapture::get();
  for (const bool closed_sender : {true, false}) {
    SCOPED_TRACE(closed_sender ? "the ended stream's sender" : "no sender");
    SenderSlot<Request> slot("TmbStreamManager");
    // Naming the test's own thread as the stream thread makes add_message treat the request as a
    // reply.
    slot.set_stream_thread(std::this_thread::get_id());
    auto [sender, receiver] = make_queue<Request>(10);
    // A sender whose receiver is closed fails to send, as after a stream's end. The other round
    // leaves the slot empty; both must end in the same single drop.
    receiver.close();
    if (closed_sender) slot.set_stream_tx(sender);
    FastClock clock;
    // The capture is shared by the whole process, so the mark leaves out the lines of earlier
    // tests and of the previous round.
    const size_t mark = log.mark();
    add_message(slot, Request{}, kTrayAddMessage, clock.sleep());
    EXPECT_EQ(clock.count(), 0u) << "no retry: only this thread could replace the stream";
    const auto lines = log.since(mark);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Dropped a reply"); }),
              1);
  }
}

TEST(AddMessage, ClosedQueueIsAFailedAttemptAndANewStreamTakesTheRequest) {
  SenderSlot<Request> slot("StreamManager");
  auto [dead_sender, dead_receiver] = make_queue<Request>(10);
  dead_receiver.close();
  slot.set_stream_tx(dead_sender);
  auto [sender, receiver] = make_queue<Request>(10);
  int pauses = 0;
  Request request;
  request.mutable_disconnect_request();
  // The sleep callback plays the part of time passing. Attempts one and two fail on the closed
  // queue, the second pause puts a live sender in the slot, and the third attempt succeeds, which
  // makes two pauses.
  add_message(slot, request, kTrayAddMessage, [&, s = sender](std::chrono::milliseconds) mutable {
    if (++pauses == 2) slot.set_stream_tx(s);
  });
  EXPECT_EQ(pauses, 2);
  // The request arriving here shows that it was kept through the failed attempts.
  auto got = receiver.receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_disconnect_request());
}

// What the profile saw, in order.
struct Events {
  // Callbacks add events on the cycle's thread, so the tests work on copies taken under this lock.
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(event));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Matching by prefix counts an outcome whatever number of pauses its text ends with.
  size_t count_of(std::string_view prefix) {
    std::lock_guard lock(mutex);
    return std::count_if(seen.begin(), seen.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
  }
};

// One StreamCycle joined to an in-process shell. The callbacks hold `this` and the cycle refers to
// `slot`, so the destructor stops the cycle and joins its thread before any member goes away.
struct Harness {
  tools::InProcessUserShell shell{"stream-core"};
  SenderSlot<Request> slot{"StreamManager"};
  FastClock clock;
  Events events;
  // Read on the cycle's thread without a lock, so a test sets it before start().
  std::string token = "tok";
  // The cycle's clock: it moves only when a test moves it.
  std::atomic<std::chrono::milliseconds::rep> now_ms{0};
  std::unique_ptr<StreamCycle<Request, Response>> cycle;

  void start(std::chrono::milliseconds headers_timeout = kAnswerTimeout) {
    StreamProfile<Request, Response> profile;
    profile.method = std::string(tools::kUiMethod);
    // No token is fetched here; the interceptor below takes the `token` field instead.
    profile.fetch_token = [] { return true; };
    profile.open_channel = [this] {
      return get_unix_domain_socket_channel(kMainWindowChannel, kShellSocket, shell.folder());
    };
    profile.channel_failed = [this](const Error& e) { events.add("channel " + e.full()); };
    // The cycle has put the new sender in the slot by now, so this request is queued for the
    // stream about to be called.
    profile.before_call = [this] {
      Request first;
      first.mutable_metadata()->set_plugin_auth_token("");
      first.mutable_auth_status_request();
      if (auto tx = slot.get_stream_tx()) tx->send(first);
    };
    profile.intercept = [this] {
      return header_interceptor({"com.zarn.tessel-app", [this] { return token; }});
    };
    profile.open_failed = [this](const grpc::Status& s) {
      // The pause count is part of the text so that a test can tell whether a pause came before
      // this attempt.
      events.add("open failed " + std::to_string(s.error_code()) + " after " +
                 std::to_string(clock.count()) + " pauses");
    };
    profile.opened = [this] { events.add("opened"); };
    profile.on_response = [this](const Response& r) {
      events.add("response " + std::to_string(r.response_case()));
    };
    profile.on_end = [this](const grpc::Status& s) {
      events.add("end " + std::to_string(s.error_code()) + " after " +
                 std::to_string(clock.count()) + " pauses");
    };
    profile.headers_timeout = headers_timeout;
    profile.sleep = clock.sleep();
    // While a test leaves now_ms alone, a stream lasts 0 ms by this clock and counts as
    // short-lived.
    profile.now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
    };
    cycle = std::make_unique<StreamCycle<Request, Response>>(slot, std::move(profile));
    cycle->start();
  }
  ~Harness() {
    if (cycle) cycle->stop();
  }
};

TEST(StreamCycle, ScriptedOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    // The number after "end" or "open failed" is the gRPC status code: 0 is OK, 4 deadline
    // exceeded, 10 aborted, 13 internal and 16 unauthenticated. The number after "response" is the
    // field number of the variant that is set, with 0 for none.
    std::vector<std::string> expected;  // what the profile saw besides "opened", in order
    std::chrono::milliseconds headers_timeout = kAnswerTimeout;
  };
  // Whether a rejection in headers shows "opened" first is the library's race, so "opened"
  // is left out of the sequences; every case must open a later stream.
  const Case cases[] = {
      {"end reopens", {R"({"end":true})"}, {"end 0 after 0 pauses"}},
      {"abort after a response reopens",
       {R"({"send":{"disconnectResponse":{}}})", R"({"abort":"gone"})"},
       {"response 8", "end 10 after 0 pauses"}},
      {"rejection in headers is a failed open with a pause",
       {R"({"reject":"no"})", R"({"reject":"no"})"},
       {"open failed 16 after 0 pauses", "open failed 16 after 1 pauses"}},
      {"a response without variant keeps the stream",
       {R"({"send":{}})", R"({"send":{"errorMessage":{"error":"NoInternetConnection"}}})",
        R"({"end":true})"},
       {"response 0", "response 7", "end 0 after 0 pauses"}},
      {"an undecodable response ends it at once",
       {R"({"send_hex":"32030a01ff"})"},
       {"end 13 after 0 pauses"}},
      {"no headers in time is retried after a pause",
       {R"({"silent":true})"},
       {"open failed 4 after 0 pauses"},
       200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The script is queued before the cycle starts, so the first stream already meets it.
    for (const auto& line : c.script) h.shell.script(tools::kUiMethod, line);
    h.start(c.headers_timeout);
    const auto outcomes = [&] {
      std::vector<std::string> out;
      for (auto& e : h.events.get()) {
        if (e != "opened") out.push_back(e);
      }
      return out;
    };
    // The newest event has to be "opened", which shows that a stream came up after the expected
    // outcomes. Waiting for at least the expected number, not exactly that many, leaves a surplus
    // outcome for the comparison below to catch.
    ASSERT_TRUE(eventually([&] {
      return outcomes().size() >= c.expected.size() && h.slot.get_stream_tx() &&
             h.cycle->opened_count() > 0 && h.events.get().back() == "opened";
    })) << testing::PrintToString(h.events.get());
    EXPECT_EQ(outcomes(), c.expected) << testing::PrintToString(h.events.get());
  }
}

TEST(ReopenPacing, DoublesAfterShortStreamsAndResetsAfterALongOne) {
  struct Step {
    std::chrono::milliseconds lasted;
    std::chrono::milliseconds pause;
  };
  // All steps run through one ReopenPacing, so their order matters. The pause doubles from 1 s to
  // 16 s, and the next doubling, 32 s, is cut to 30 s. A stream of 9999 ms is still short, while
  // one of 10 s is not.
  const Step steps[] = {
      {20s, 0ms},  // the first end after a long stream: at once
      {0ms, 1000ms}, {9999ms, 2000ms}, {1s, 4000ms},  {1s, 8000ms},
      {1s, 16000ms}, {1s, 30000ms},    {1s, 30000ms},  // capped
      {10s, 0ms},                                      // 10 s is long: reset
      {1s, 1000ms},
  };
  ReopenPacing pacing;
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(pacing.after(steps[i].lasted), steps[i].pause) << "step " << i;
  }
}

TEST(StreamCycle, ShortLivedStreamsAreReopenedAfterGrowingPauses) {
  Harness h;
  const auto end = [&] { h.shell.script(tools::kUiMethod, R"({"end":true})"); };
  // The clock stands still, so these three streams last 0 ms and cost pauses of 1000, 2000 and
  // 4000 ms. The fourth finds no script line and stays open.
  for (int i = 0; i < 3; ++i) end();
  h.start();
  ASSERT_TRUE(eventually([&] { return h.cycle->opened_count() == 4; }));
  // The cycle takes the opening time before it raises the count, so after the wait above this
  // shift falls within the fourth stream's life. That stream then lasts 10 s, is reopened without
  // a pause and resets the pacing.
  h.now_ms += 10'000;
  end();
  ASSERT_TRUE(eventually([&] { return h.cycle->opened_count() == 5; }));
  // The fifth stream opened after the shift and so lasted 0 ms again; its pause starts over at
  // 1000 ms.
  end();
  ASSERT_TRUE(eventually([&] { return h.cycle->opened_count() == 6; }));
  EXPECT_EQ(h.clock.all(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 1000ms}))
      << testing::PrintToString(h.events.get());
}

TEST(BidiCall, TheNextResponseIsReadOnlyOnceTheLastWasTaken) {
  tools::InProcessUserShell shell("back-pressure");
  // Three responses are ready at the shell, so a call that read ahead would have something to
  // read.
  for (int i = 0; i < 3; ++i) {
    shell.script(tools::kUiMethod, R"({"send":{"disconnectResponse":{}}})");
  }
  auto channel = get_unix_domain_socket_channel(kMainWindowChannel, kShellSocket, shell.folder());
  ASSERT_TRUE(channel);
  auto grpc_channel = channel->ready();
  ASSERT_TRUE(grpc_channel);
  auto metadata = header_interceptor({"com.zarn.tessel-app", [] { return std::string("t"); }});
  ASSERT_TRUE(metadata);
  auto [sender, receiver] = make_queue<Request>(kRequestQueueRoom);
  // Both callbacks below need the receiver, and std::function needs copyable callables, so it is
  // shared rather than moved into one of them.
  auto requests = std::make_shared<Receiver<Request>>(std::move(receiver));
  BidiCall<Response> call(
      *grpc_channel, {std::string(tools::kUiMethod), *metadata, 5s},
      [requests]() -> std::optional<std::string> {
        auto r = requests->receive();
        if (!r) return std::nullopt;
        return r->SerializeAsString();
      },
      [requests] { requests->close(); });
  // No status here means that the headers arrived and the call is still running.
  ASSERT_EQ(call.wait_open(), std::nullopt);
  // The first response is read before anyone asks for it; the second has to wait.
  ASSERT_TRUE(eventually([&] { return call.responses_read() == 1; }));
  // Room for a read-ahead, which must not happen.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(call.responses_read(), 1u);
  for (size_t taken = 1; taken <= 3; ++taken) {
    auto item = call.next();
    ASSERT_TRUE(std::holds_alternative<Response>(item));
    // Handing over a response must not start the next read by itself, or this count would run
    // ahead of `taken`.
    EXPECT_EQ(call.responses_read(), taken);
  }
  { auto gone = std::move(sender); }
}

TEST(StreamCycle, AbortOfAnOpenStreamWithoutResponsesIsAnEnd) {
  Harness h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.events.count_of("opened") == 1; }));
  // Scripted once the stream is open, so the abort hits a stream that has its headers but has sent
  // no response.
  h.shell.script(tools::kUiMethod, R"({"abort":"gone"})");
  ASSERT_TRUE(eventually([&] { return h.events.count_of("opened") == 2; }));
  // The failure must come through on_end and not as a failed open. It shows 0 pauses because the
  // reopening pause follows on_end.
  EXPECT_EQ(h.events.get(),
            (std::vector<std::string>{"opened", "end 10 after 0 pauses", "opened"}));
}

TEST(StreamCycle, FirstRequestMetadataAndAuthority) {
  Harness h;
  h.token = h.shell.state().issue_token("com.zarn.tessel-app");
  h.start();
  // Two records are needed: the call itself with its authority and metadata, then the first
  // request.
  ASSERT_TRUE(eventually([&] { return h.shell.streams().records().size() >= 2; }));
  const auto records = h.shell.streams().records();
  EXPECT_EQ(records[0]["authority"], "localhost");
  std::vector<std::string> keys;
  for (const auto& pair : records[0]["metadata"]) {
    const std::string key = pair[0];
    // The library may add keys of its own, so just these three are collected; a lost or repeated
    // one changes the count checked below.
    if (key == "plugin-id" || key == "authorization" || key == "user-id") keys.push_back(key);
    if (key == "authorization") {
      EXPECT_EQ(pair[1], "Bearer token#1");
    }
    if (key == "user-id") {
      EXPECT_EQ(pair[1], user_id());
    }
  }
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_TRUE(records[1]["request"].contains("auth_status_request"));
  EXPECT_EQ(records[1]["request"]["metadata"]["plugin_auth_token"], "");
}

TEST(StreamCycle, TokenOutsideHeaderTextFailsBeforeAnythingLeaves) {
  // One text holds a line break and the other bytes outside ASCII, neither of which may stand in a
  // header.
  for (const char* bad : {"a\nb", "caf\xc3\xa9"}) {
    Harness h;
    h.token = bad;
    h.start();
    // Waiting for the second failure guarantees that the pause between the two attempts has been
    // recorded.
    ASSERT_TRUE(eventually([&] { return h.events.count_of("open failed 13") >= 2; }));
    EXPECT_EQ(h.events.count_of("opened"), 0u);
    // The interceptor fails before the call is made, so the shell has nothing to record.
    EXPECT_TRUE(h.shell.streams().records().empty());
    EXPECT_GE(h.clock.count(), 1u);
  }
}

TEST(StreamCycle, RequestsQueuedOnTheOpenStreamReachTheShell) {
  Harness h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.events.count_of("opened") == 1; }));
  Request request;
  request.mutable_auth_initiate_response()->set_org_identifier("org");
  // This runs on the test's thread, not the stream's, so add_message would retry here instead of
  // dropping the request.
  add_message(h.slot, request, kMainWindowAddMessage, h.clock.sleep());
  ASSERT_TRUE(eventually([&] {
    // The auth status request queued by before_call is recorded too, and the record of the call
    // has no "request" at all, so the records are searched instead of indexed.
    for (const auto& r : h.shell.streams().records()) {
      if (r.contains("request") && r["request"].contains("auth_initiate_response")) return true;
    }
    return false;
  }));
}

// A listening socket that never accepts, its listen queue filled up.
struct FullSocket {
  test_support::TempFolder temp{"full-queue"};
  std::string folder = temp.path().string() + "/";
  std::string path;
  UniqueFd listener;
  // Kept open so that these connections hold their places in the listen queue.
  std::vector<UniqueFd> waiting;

  FullSocket() {
    path = folder + std::string(kShellSocket);
    // Zeroing the address supplies the null that ends the path copied in below.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A constructor cannot use the ASSERT_ macros, which return from the function, so failures are
    // reported with EXPECT_ and ADD_FAILURE.
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 0), 0);
    for (int i = 0; i < 16; ++i) {
      // On a full queue a blocking connect would hang, while a non-blocking one fails with EAGAIN,
      // the sign that the queue is full.
      UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        return;
      }
      waiting.push_back(std::move(client));
    }
    ADD_FAILURE() << "the listen queue never filled";
  }
};

TEST(Channel, FullListenQueueFailsAfterTheBoundOrAtAStop) {
  FullSocket full;
  // A default stop token can't be stopped, so the 300 ms bound has to end this attempt.
  auto bounded =
      uds::connect_unix(full.path, "localhost", uds::root_or_self(), {300ms, std::stop_token()});
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().full().find("Connection timed out"), std::string::npos)
      << bounded.error().full();

  // The built-in bound is seconds long; a stop of the connecting thread ends it first.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    // The scope ties the token to this thread, so the connect below sees the stop without being
    // handed a token.
    StopScope scope(stop.get_token());
    return get_unix_domain_socket_channel(kTrayChannel, kShellSocket, full.folder);
  });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  // Finishing a full second before the built-in bound shows that the stop, not the timeout, ended
  // the connect.
  ASSERT_EQ(stopped.wait_for(kConnectTimeout - 1s), std::future_status::ready);
  auto channel = stopped.get();
  ASSERT_FALSE(channel);
  EXPECT_NE(channel.error().full().find("Operation canceled"), std::string::npos);
}

TEST(StopScope, AStopEndsTheSleepsAndTokenWaitsOfItsThread) {
  std::stop_source stop;
  TrayTokenSlot slot(real_sleep);
  std::promise<void> holding;
  std::promise<void> release;
  // Occupies the slot until `release` is set, so the retrieval and the read on the other thread
  // have to wait for it.
  std::jthread holder([&] {
    slot.retrieve([&] {
      holding.set_value();
      release.get_future().wait();
      return std::string("t");
    });
  });
  // Returns once the holder is inside its callback, when the slot is certainly taken.
  holding.get_future().wait();
  auto waits = std::async(std::launch::async, [&] {
    StopScope scope(stop.get_token());
    // Three waits in a row, and the one stop must end them all: the hour's sleep, the retrieval,
    // which then stores nothing, and the read, which gives an empty token.
    real_sleep(std::chrono::hours(1));
    const bool stored = slot.retrieve([] { return std::string("never"); });
    return std::make_pair(stored, slot.get_auth_token_sync());
  });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  ASSERT_EQ(waits.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waits.get(), std::make_pair(false, std::string()));
  // Without this the holder would stay in its callback and the jthread's join at the end of the
  // test would hang.
  release.set_value();
  EXPECT_FALSE(stop_requested()) << "a thread without a scope never stops";
}

TEST(Channel, MissingSocketFailsAtOnceWithTheSystemsError) {
  // The error comes from opening the channel, before anyone asks whether it is ready.
  auto channel = get_unix_domain_socket_channel(kTrayChannel, kBrokerSocket, "/nonexistent/");
  ASSERT_FALSE(channel);
  EXPECT_NE(channel.error().full().find("No such file or directory"), std::string::npos);
}

TEST(TrayToken, RetrievalsNeverOverlapAndCarryNoMetadata) {
  tools::InProcessUserShell shell("tray-token", tools::UserAuthOptions{false, 300ms});
  TrayTokenSlot slot(real_sleep);
  TrayTokenSettings settings{shell.folder(), {"com.zarn.tessel-tray", "Wendmere Client Tray"}};
  std::jthread first([&] { retrieve_auth_token(slot, settings); });
  // Gives the first retrieval time to take the slot, so the order of the two calls is known.
  std::this_thread::sleep_for(50ms);
  std::jthread second([&] { retrieve_auth_token(slot, settings); });
  first.join();
  second.join();
  const auto calls = shell.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second call may start only when the first retrieval is done; overlapping ones would start
  // about 50 ms apart.
  EXPECT_GE(calls[1]["started_ms"].get<int64_t>() - calls[0]["started_ms"].get<int64_t>(), 300);
  for (const auto& call : calls) {
    for (const auto& pair : call["metadata"]) {
      // gRPC adds the user-agent entry itself.
      EXPECT_EQ(pair[0], "user-agent") << "GetPluginToken carries no metadata of ours";
    }
    EXPECT_EQ(call["plugin_id"], "com.zarn.tessel-tray");
  }
  // The slot has to hold the token of the later retrieval.
  EXPECT_EQ(shell.state().describe_authorization("Bearer " + slot.get_auth_token_sync()),
            "Bearer token#2");
}

TEST(Interceptor, OrderBearerAndTheLaterToken) {
  TokenSlot slot;
  // The token is fetched through a callback when the headers are built, so one profile yields
  // "Bearer two" after both updates.
  InterceptorProfile profile{"com.zarn.tessel-app", [&] { return slot.get_auth_token(); }};
  auto before = header_interceptor(profile);
  ASSERT_TRUE(before);
  // Before a token is set the header is still present, with nothing after the scheme.
  EXPECT_EQ((*before)[1], (std::pair<std::string, std::string>{"authorization", "Bearer "}));
  slot.set_auth_token("one");
  slot.set_auth_token("two");
  auto after = header_interceptor(profile);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after)[0].first, "plugin-id");
  EXPECT_EQ((*after)[0].second, "com.zarn.tessel-app");
  EXPECT_EQ((*after)[1].second, "Bearer two");
  EXPECT_EQ((*after)[2].first, "user-id");
  EXPECT_EQ((*after)[2].second, user_id());
  // 36 characters with a "4" at index 14 fit the text form of a random (version 4) UUID.
  EXPECT_EQ(user_id().size(), 36u);
  EXPECT_EQ(user_id()[14], '4');
  // Tab, space and the tilde, the last printable ASCII character, are accepted; the delete
  // character right after the tilde is not.
  EXPECT_TRUE(is_header_text("a\tb ~"));
  EXPECT_FALSE(is_header_text("a\x7f"));
}

}  // namespace
}  // namespace wm::desktop

namespace wm::desktop {
namespace {

namespace user_broker = tessel::user::message_broker;

TEST(StreamCycle, PerUserBrokerMessagesAreAnsweredOnTheSameStream) {
  tools::InProcessUserShell shell("user-broker");
  shell.script(tools::kUserBrokerMethod,
               R"({"send":{"synchronousMessage":{"tmbMetadata":{"messageId":"m-1"},)"
               R"("messagePayload":{"type":"NOTIFICATION"}}}})");
  SenderSlot<user_broker::ReceiveChannelClientMessage> slot("TmbStreamManager");
  FastClock clock;
  StreamProfile<user_broker::ReceiveChannelClientMessage, user_broker::ReceiveChannelServerMessage>
      profile;
  profile.method = std::string(tools::kUserBrokerMethod);
  profile.fetch_token = [] { return true; };
  profile.open_channel = [&] {
    return get_unix_domain_socket_channel(kTrayChannel, kBrokerSocket, shell.folder());
  };
  profile.channel_failed = [](const Error&) {};
  // Nothing is queued up front, so the first request the shell records is the reply.
  profile.before_call = [] {};
  profile.intercept = [] {
    return header_interceptor({"com.zarn.tessel-tray", [] { return std::string("t"); }});
  };
  profile.open_failed = [](const grpc::Status&) {};
  profile.opened = [] {};
  profile.on_response = [&](const user_broker::ReceiveChannelServerMessage& message) {
    user_broker::ReceiveChannelClientMessage reply;
    auto* response = reply.mutable_synchronous_message_response();
    // The reply carries the id of the message it answers, which is checked in the record below.
    response->set_message_id(message.synchronous_message().tmb_metadata().message_id());
    response->mutable_message_response_payload()->set_version("1.0");
    response->mutable_message_response_payload()->set_type("NOTIFICATION");
    // on_response runs on the cycle's thread, so this counts as a reply and is tried once. The
    // stream is still open, so one attempt is enough.
    add_message(slot, reply, kTrayAddMessage, clock.sleep());
  };
  profile.on_end = [](const grpc::Status&) {};
  profile.sleep = clock.sleep();
  StreamCycle cycle(slot, std::move(profile));
  cycle.start();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : shell.broker_streams().records()) {
      if (r.contains("request")) return true;
    }
    return false;
  }));
  // Joins the cycle's thread, so the callbacks can no longer touch the locals of this test.
  cycle.stop();
  const auto records = shell.broker_streams().records();
  EXPECT_EQ(records[0]["method"], tools::kUserBrokerMethod);
  // Record 0 is the call and record 1 the reply.
  EXPECT_EQ(records[1]["request"]["synchronous_message_response"]["message_id"], "m-1");
  EXPECT_TRUE(shell.streams().records().empty()) << "nothing reached the shell's own socket";
}

}  // namespace
}  // namespace wm::desktop

namespace wm::desktop {
namespace {

TEST(TrayToken, ReadersWaitInStepsWhileARetrievalHoldsTheSlot) {
  FastClock clock;
  TrayTokenSlot slot(clock.sleep());
  std::promise<void> fetching;
  std::promise<void> release;
  std::jthread retrieval([&] {
    slot.retrieve([&] {
      fetching.set_value();
      release.get_future().wait();
      return std::string("fresh");
    });
  });
  // From here on the retrieval holds the slot, so the reader below cannot get a token at once.
  fetching.get_future().wait();
  auto reader = std::async(std::launch::async, [&] { return slot.get_auth_token_sync(); });
  // Three recorded pauses show that the reader is polling while the retrieval is still held.
  ASSERT_TRUE(eventually([&] { return clock.count() >= 3; }));
  release.set_value();
  EXPECT_EQ(reader.get(), "fresh");
  // Read without the lock, since the reader has finished and nobody else sleeps on this clock.
  for (auto pause : clock.pauses) EXPECT_EQ(pause, kRetryPause);
}

}  // namespace
}  // namespace wm::desktop

namespace wm::desktop {
namespace {

// A plain client stream of the stand-in shell's scripted UI method, opened once its headers are
// in: the shell counts it as open from then.
struct RawStream {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<Request, Response>> stream;

  explicit RawStream(ui::UserInterface::Stub& stub) {
    // Bounds the whole call, so a response that does not come ends the read loop instead of
    // hanging the test.
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    stream = stub.ShellCommunicationChannel(&context);
    // Once the constructor returns, the shell counts this stream as open, and the script steps
    // that follow rely on that.
    stream->WaitForInitialMetadata();
  }
  // The response cases up to and including `last`, or up to the stream's end.
  std::vector<int> read_through(int last) {
    std::vector<int> cases;
    // Read returns false when the stream has ended, which also ends the loop.
    for (Response r; stream->Read(&r);) {
      cases.push_back(r.response_case());
      if (cases.back() == last) break;
    }
    return cases;
  }
  ~RawStream() {
    // The shell may keep the stream open, and Finish would then wait for its end; cancelling first
    // gives it one.
    context.TryCancel();
    (void)stream->Finish();
  }
};

TEST(ScriptedStreams, SendAllReachesEveryStreamOpenWhenItIsTaken) {
  const std::string disconnect = R"({"disconnectResponse":{}})";                     // 8
  const std::string error = R"({"errorMessage":{"error":"NoInternetConnection"}})";  // 7
  const std::string note = R"({"notificationMessage":{"title":"t"}})";               // 6
  const auto all = [](const std::string& r) { return R"({"send_all":)" + r + "}"; };
  const auto one = [](const std::string& r) { return R"({"send":)" + r + "}"; };
  // Gives read_through a fixed place to stop, as the streams themselves stay open.
  constexpr int kLast = 5;  // every case ends with a send_all of an auth status
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "open" opens a stream, anything else is a script line
    // Each stream's response cases; which stream takes a plain "send" is the shell's race.
    std::multiset<std::vector<int>> expected;
  };
  const Case cases[] = {
      {"every open stream, once each",
       {"open", "open", all(disconnect), all(error)},
       {{8, 7, kLast}, {8, 7, kLast}}},
      {"after what a stream took before it",
       {"open", "open", one(note), all(disconnect)},
       {{6, 8, kLast}, {8, kLast}}},
      {"waits for a stream; one opened later gets none of it",
       {all(disconnect), "open", "open"},
       {{8, kLast}, {kLast}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::InProcessUserShell shell("send-all");
    auto stub = ui::UserInterface::NewStub(grpc::CreateChannel(
        "unix:" + shell.folder() + std::string(kShellSocket), grpc::InsecureChannelCredentials()));
    std::vector<std::unique_ptr<RawStream>> streams;
    for (const auto& step : c.steps) {
      if (step == "open") {
        streams.push_back(std::make_unique<RawStream>(*stub));
      } else {
        // Steps run in the order listed, so a line placed before an "open" is queued while that
        // stream does not exist yet.
        shell.script(tools::kUiMethod, step);
      }
    }
    shell.script(tools::kUiMethod, all(R"({"authStatusResponse":{}})"));
    std::multiset<std::vector<int>> got;
    // Collected as a multiset because the note in the second case may go to either stream: {6, 8,
    // 5} and {8, 5} are expected without saying which stream got which.
    for (auto& s : streams) got.insert(s->read_through(kLast));
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace wm::desktop
