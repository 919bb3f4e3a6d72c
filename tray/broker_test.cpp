#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/testing/temp_folder.h"
#include "common/testing/wait.h"
#include "desktop/log_capture.h"
#include "desktop/log_lines_test_util.h"
#include "tools/standin_shell/in_process_user_shell.h"
#include "tray/about_window.h"
#include "tray/archive_request.h"
#include "tray/broker_client.h"
#include "tray/identity.h"
#include "tray/tmb_stream.h"

namespace wm::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::count;
using desktop::in_order;

// The same named capture serves several tests, which is why they take a mark before acting instead
// of expecting an empty log.
desktop::LogCapture& test_log() { return desktop::LogCapture::get(kBundleId); }

// Takes ints because a braced list of char would reject values such as 0x90 as narrowing where
// char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Compares raw bytes because a parsed message can't show the difference between an empty text left
// out and one written. The error code is a varint: 400 is 3 * 128 + 16, so the low seven bits go
// first as 0x10 with the continuation bit set, 0x90, followed by 0x03.
TEST(BrokerReply, Bytes) {
  // {id, "1.0", "NOTIFICATION"}: no error info, no empty texts on the wire.
  EXPECT_EQ(make_reply("m", "NOTIFICATION", std::nullopt).SerializeAsString(),
            bytes({0x1A, 0x18, 0x0A, 0x01, 'm', 0x12, 0x13, 0x0A, 0x03, '1', '.', '0', 0x12,
                   0x0C, 'N',  'O',  'T',  'I', 'F',  'I',  'C',  'A',  'T', 'I', 'O', 'N'}));
  // No message id at all; 400 as 08 90 03.
  EXPECT_EQ(make_reply("", "UNKNOWN", bad_request("x")).SerializeAsString(),
            bytes({0x1A, 0x18, 0x12, 0x16, 0x0A, 0x03, '1',  '.',  '0',  0x12, 0x07, 'U',  'N',
                   'K',  'N',  'O',  'W',  'N',  0x2A, 0x06, 0x08, 0x90, 0x03, 0x12, 0x01, 'x'}));
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
// parse the test therefore goes on with whatever message was filled in.
BrokerMessage message_from_json(const std::string& json) {
  BrokerMessage message;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &message).ok()) << json;
  return message;
}

// A payload reader with the strict reader's verdicts on what these tests send.
Result<NotificationText> read_test_notification(std::string_view payload) {
  // With exceptions turned off, malformed text comes back as a discarded value and becomes an
  // ordinary failure.
  auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded()) return fail("Error(\"expected value\", line: 1, column: 1)");
  // The shape is checked before the members are read, because indexing an array or a number by
  // name throws. Additional members are accepted, as with "x" in the valid case below.
  if (!json.is_object() || !json.contains("title") || !json.contains("body") ||
      !json["title"].is_string() || !json["body"].is_string()) {
    return fail("Error(\"missing field\")");
  }
  return NotificationText{json["title"], json["body"]};
}

// Collects what would have been displayed. The lock is needed because the stream adds entries in
// the background while a test polls or counts them.
struct Shown {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> notifications;
  void add(const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex);
    notifications.emplace_back(title, body);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return notifications.size();
  }
};

// The host keeps a reference to `shown`, so `shown` must outlive the manager that takes the host.
// The token fetch that always succeeds and the fixed token "t" suit tests without a shell;
// BrokerHarness replaces both.
TmbHost test_host(Shown& shown) {
  TmbHost host;
  host.retrieve_auth_token = [] { return true; };
  host.header_interceptor = tray_interceptor([] { return std::string("t"); });
  host.read_notification = read_test_notification;
  host.display_notification = [&shown](const std::string& t, const std::string& b) {
    shown.add(t, b);
  };
  return host;
}

// Runs the handler on the test's own thread with no stream open, checking for each message the
// returned error, the queued reply and the number of notifications shown.
TEST(HandleStreamMessage, RepliesByCase) {
  struct Case {
    const char* name;
    const char* message;
    // Reply expected: type, error code; none when no reply goes out.
    std::optional<std::pair<std::string, int>> reply;
    std::string message_id;
    // The returned error text starts with this; none for success.
    std::optional<std::string> error_prefix;
    // Number of notifications displayed; a rejected message must leave it at 0.
    size_t shown;
  };
  // The payload is JSON carried inside a JSON string, so dump() adds the quotes and escapes. Plain
  // concatenation would end the string at the payload's first quote.
  const auto sync = [](const std::string& type, const std::string& payload) {
    return R"({"synchronous_message":{"tmb_metadata":{"message_id":"id-1","origin_id":"o"},)"
           R"("message_payload":{"type":")" +
           type + R"(","payload":)" + nlohmann::json(payload).dump() + "}}}";
  };
  const std::string valid = sync("NOTIFICATION", R"({"title":"T","body":"B","x":1})");
  const std::string not_json = sync("NOTIFICATION", "not json");
  const std::string lower = sync("notification", R"({"title":"T","body":"B"})");
  const std::string route = sync("ADD_ROUTE_REQUEST", "{}");
  const std::string formatted =
      "TrayUI received incorrectly formatted NOTIFICATION payload from the TMB server!: ";
  const std::string unexpected =
      "TrayUI received unexpected sync message type from the TMB server!: MessagePayload { ";
  const std::string incomplete = "TrayUI received an incomplete sync message from the TMB server!";
  // The type is matched with its exact case, so "notification" is answered as UNKNOWN. A bad
  // NOTIFICATION payload keeps its own type and adds code 400. Incomplete messages are still
  // answered, with whatever id they had: "id-2" without a payload, an empty one without metadata.
  // Only a message with no variant gets no reply. The c_str() pointers stay valid because the
  // strings above outlive the table.
  const Case cases[] = {
      {"notification", valid.c_str(), {{"NOTIFICATION", 0}}, "id-1", std::nullopt, 1},
      {"not JSON", not_json.c_str(), {{"NOTIFICATION", 400}}, "id-1", formatted, 0},
      {"lower case type", lower.c_str(), {{"UNKNOWN", 400}}, "id-1", unexpected, 0},
      {"other type", route.c_str(), {{"UNKNOWN", 400}}, "id-1", unexpected, 0},
      {"no metadata",
       R"({"synchronous_message":{"message_payload":{"type":"NOTIFICATION"}}})",
       {{"UNKNOWN", 400}},
       "",
       incomplete,
       0},
      {"no payload",
       R"({"synchronous_message":{"tmb_metadata":{"message_id":"id-2"}}})",
       {{"UNKNOWN", 400}},
       "id-2",
       incomplete,
       0},
      {"no variant", "{}", std::nullopt, "", "TrayUI received a TMB message without", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shown shown;
    TmbStreamManager manager(test_host(shown), {.sleep = [](auto) {}});
    auto [sender, receiver] = desktop::make_queue<BrokerRequest>(10);
    manager.slot().set_stream_tx(sender);
    const auto error = manager.handle_stream_message(message_from_json(c.message));
    // The slot's sender and then the test's own are given up before the receives below, which must
    // find nothing after the last reply.
    manager.slot().set_stream_tx(std::nullopt);
    { auto gone = std::move(sender); }
    EXPECT_EQ(shown.size(), c.shown);
    if (c.error_prefix) {
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->starts_with(*c.error_prefix)) << *error;
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
    auto reply = receiver.receive();
    if (!c.reply) {
      EXPECT_FALSE(reply);
      // The remaining checks read the reply, and this case must not have one.
      continue;
    }
    ASSERT_TRUE(reply);
    const auto& response = reply->synchronous_message_response();
    EXPECT_EQ(response.message_id(), c.message_id);
    const auto& payload = response.message_response_payload();
    EXPECT_EQ(payload.version(), "1.0");
    EXPECT_EQ(payload.type(), c.reply->first);
    EXPECT_EQ(payload.additional_metadata(), "");
    EXPECT_EQ(payload.payload(), "");
    // Code 0 in the table stands for success, where the error info must be absent and not merely
    // empty.
    EXPECT_EQ(payload.has_error_info(), c.reply->second != 0);
    // Reading an absent error_info gives its default with code 0, so the same comparison covers
    // success and failure.
    EXPECT_EQ(payload.error_info().error_code(), c.reply->second);
    if (error) {
      // The broker is told the same text that the handler returns to its caller.
      EXPECT_EQ(payload.error_info().error_message(), *error);
    }
    EXPECT_FALSE(receiver.receive()) << "one reply per message";
  }
}

// The broker stream against the stand-in shell's per-user side, with the tray's token slot and
// pauses counted, not waited.
struct BrokerHarness {
  // Members are destroyed in reverse order, so the manager goes first, while the shell, counters,
  // token slot and `shown` that its callbacks use still exist. Keep `manager` last. The callbacks
  // also capture `this`, so the harness must stay where it was built.
  tools::InProcessUserShell shell{"tray-broker"};
  // Raised by three sleeps: the token slot's, the token fetch's and the stream's. A test that
  // expects exactly one pause thereby also shows that the other two had no need to wait.
  std::atomic<int> pauses{0};
  std::atomic<int> fetches{0};
  desktop::TrayTokenSlot token{[this](std::chrono::milliseconds) { ++pauses; }};
  Shown shown;
  std::unique_ptr<TmbStreamManager> manager;

  BrokerHarness() {
    TmbHost host = test_host(shown);
    host.retrieve_auth_token = [this] {
      ++fetches;
      return desktop::retrieve_auth_token(token, {shell.folder(),
                                                  {std::string(kPluginId), "Wendmere Client Tray"},
                                                  5s,
                                                  [this](std::chrono::milliseconds) { ++pauses; }});
    };
    host.header_interceptor = tray_interceptor([this] { return token.get_auth_token_sync(); });
    manager = std::make_unique<TmbStreamManager>(
        std::move(host), TmbSettings{.socket_folder = shell.folder(),
                                     .answer_timeout = 5s,
                                     .sleep = [this](std::chrono::milliseconds) {
                                       ++pauses;
                                       // A short real wait keeps the reopen loop from spinning at
                                       // full speed while the test polls.
                                       std::this_thread::sleep_for(1ms);
                                     }});
  }
  void send(const std::string& type, const std::string& id, const std::string& payload) {
    nlohmann::json message = {{"synchronousMessage",
                               {{"tmbMetadata", {{"messageId", id}}},
                                {"messagePayload", {{"type", type}, {"payload", payload}}}}}};
    shell.script(tools::kUserBrokerMethod, nlohmann::json{{"send", message}}.dump());
  }
  // Stream openings and client messages share one list of records; the "request" member picks out
  // the messages. The ordered JSON type keeps the fields in recorded order, so a reply can be
  // compared as text through dump().
  std::vector<nlohmann::ordered_json> replies() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : shell.broker_streams().records()) {
      if (r.contains("request")) out.push_back(r["request"]["synchronous_message_response"]);
    }
    return out;
  }
  // Records with a "method" member are the openings, one for each stream, including its metadata.
  std::vector<nlohmann::ordered_json> streams() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : shell.broker_streams().records()) {
      if (r.contains("method")) out.push_back(r);
    }
    return out;
  }
};

// Three messages on one stream must be answered in the order sent, with only the first displayed.
// The server then ends the stream and the manager has to open a second one by itself, with a new
// token.
TEST(TmbStream, AnswersInOrderThenReopensAfterTheEnd) {
  auto& log = test_log();
  const size_t mark = log.mark();
  BrokerHarness h;
  h.send("NOTIFICATION", "a", R"({"title":"T","body":"B"})");
  h.send("NOTIFICATION", "b", "not json");
  h.send("ADD_ROUTE_REQUEST", "c", "{}");
  h.manager->open_stream();
  ASSERT_TRUE(eventually([&] { return h.replies().size() == 3; }));
  // The end is scripted only after all three replies have arrived, so it can't cut any of them
  // off.
  h.shell.script(tools::kUserBrokerMethod, R"({"end":true})");
  ASSERT_TRUE(eventually([&] { return h.manager->opened_count() == 2; }));
  // Stopped before the totals are compared, since a manager still running could reopen and raise
  // the fetch and pause counts.
  h.manager->stop();

  const auto replies = h.replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(
      replies[0].dump(),
      R"({"message_id":"a","message_response_payload":{"version":"1.0","type":"NOTIFICATION"}})");
  EXPECT_EQ(replies[1]["message_id"], "b");
  EXPECT_EQ(replies[1]["message_response_payload"]["error_info"]["error_code"], 400);
  EXPECT_EQ(replies[2]["message_id"], "c");
  EXPECT_EQ(replies[2]["message_response_payload"]["type"], "UNKNOWN");
  EXPECT_EQ(h.shown.size(), 1u);

  const auto streams = h.streams();
  ASSERT_EQ(streams.size(), 2u);
  std::vector<std::pair<std::string, std::string>> ours;
  // The recorded metadata may hold other keys, so only the tray's three are kept. "token#1" shows
  // that the first stream used the first token fetched.
  for (const auto& pair : streams[0]["metadata"]) {
    const std::string key = pair[0];
    if (key == "plugin-id" || key == "authorization" || key == "user-id") {
      ours.emplace_back(key, pair[1]);
    }
  }
  EXPECT_EQ(ours,
            (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer token#1"},
                                                              {"plugin-id", "com.zarn.tessel-tray"},
                                                              {"user-id", desktop::user_id()}}));
  EXPECT_EQ(h.fetches, 2) << "a fresh token before every stream";
  EXPECT_EQ(h.shell.calls().size(), 2u);
  EXPECT_EQ(h.pauses, 1) << "one pause before reopening a stream that ended so soon";

  const auto lines = log.since(mark);
  const std::string bad_json =
      "TrayUI received incorrectly formatted NOTIFICATION payload from the TMB server!: "
      "Error(\"expected value\", line: 1, column: 1)";
  // The list names the message handler once although three messages came, so in_order has to allow
  // other lines in between. The last two entries show the token being fetched again after the
  // reopening starts.
  EXPECT_TRUE(in_order(lines, {"open_stream function called for TmbStreamManager.",
                               "retrieve_auth_token function called.",
                               "Attempting to open TMB UDS channel.",
                               "Attempting to create TMB client for gRPC streaming.",
                               "set_stream_tx function called for TmbStreamManager.",
                               "TMB stream opened successfully!",
                               "listen_for_messages function called for TmbStreamManager.",
                               "Listening for TMB messages asynchronously.",
                               "handle_stream_message function called for TmbStreamManager.",
                               "send_response function called for TmbStreamManager.",
                               "add_message function called.",
                               "get_stream_tx function called for TmbStreamManager.",
                               "Successfully added message.",
                               "TMB stream stays open, but there are no messages right now.",
                               "Error parsing TMB message: " + bad_json,
                               "Server closed the TMB stream.",
                               "TMB stream closed.",
                               "set_stream_tx function called for TmbStreamManager.",
                               "open_stream function called for TmbStreamManager.",
                               "retrieve_auth_token function called."}));
  EXPECT_EQ(count(lines, "Error parsing TMB message: " + bad_json), 1u) << "plain, not quoted";
  EXPECT_EQ(count(lines, "open_stream function called for TmbStreamManager."), 2u);
}

// The script ends the first stream right behind message "a", so "b" can only be delivered on the
// second. The end may overtake the reply to "a", which is why the test waits for the reply to "b"
// alone. Both notifications must still be shown.
TEST(TmbStream, AMessageWhoseStreamEndsAtOnceLeavesTheNextStreamServed) {
  BrokerHarness h;
  h.send("NOTIFICATION", "a", R"({"title":"First","body":"B"})");
  h.shell.script(tools::kUserBrokerMethod, R"({"end":true})");
  h.send("NOTIFICATION", "b", R"({"title":"Second","body":"B"})");
  h.manager->open_stream();
  ASSERT_TRUE(eventually([&] {
    for (const auto& reply : h.replies()) {
      if (reply["message_id"] == "b") return true;
    }
    return false;
  }));
  h.manager->stop();
  EXPECT_EQ(h.shown.size(), 2u);
  EXPECT_EQ(h.pauses, 1) << "the reopen's pause only: the first reply was never retried";
}

// A protobuf string must be valid UTF-8, and the byte FF never is, so the frame can't be decoded.
// No end is scripted here: the second opening has to follow from the failed receive.
TEST(TmbStream, UndecodableFrameEndsTheStreamAndReopens) {
  auto& log = test_log();
  const size_t mark = log.mark();
  BrokerHarness h;
  // A synchronous message whose message_id is the byte FF.
  h.shell.script(tools::kUserBrokerMethod, R"({"send_hex":"22050a031a01ff"})");
  h.manager->open_stream();
  ASSERT_TRUE(eventually([&] { return h.manager->opened_count() == 2; }, 5s));
  h.manager->stop();
  const auto lines = log.since(mark);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Error receiving TMB message: status: Internal");
  }));
  EXPECT_TRUE(
      in_order(lines, {"TMB stream closed.", "open_stream function called for TmbStreamManager."}));
  // The frame never became a message, so there was no id to answer.
  EXPECT_TRUE(h.replies().empty());
}

// Only the broker's socket is removed, so token fetches still succeed while connecting fails. Each
// round fetches a token before it connects, so a third fetch means that two rounds have already
// failed and paused. That is where the lower bounds of 2 come from.
TEST(TmbStream, MissingBrokerRetriesEverySecondWithAFreshToken) {
  auto& log = test_log();
  const size_t mark = log.mark();
  BrokerHarness h;
  fs::remove(h.shell.folder() + "user-wendmereclient-messagebroker.sock");
  h.manager->open_stream();
  ASSERT_TRUE(eventually([&] { return h.fetches >= 3; }));
  h.manager->stop();
  const auto lines = log.since(mark);
  // A lower bound, because further rounds may run before stop() takes effect.
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("Failed to connect to TMB server: ");
                          }),
            2);
  EXPECT_EQ(h.manager->opened_count(), 0);
  EXPECT_GE(h.pauses, 2);
}

TEST(ArchiveRequest, TheRequestsFields) {
  const auto request = archive_request("/home/a/Desktop", "/home/a/Library/Logs/Wendmere Client/");
  // Presence is checked separately, since reading an absent field would also give the empty text.
  EXPECT_TRUE(request.metadata().has_plugin_auth_token());
  EXPECT_EQ(request.metadata().plugin_auth_token(), "");
  EXPECT_EQ(request.metadata().plugin_id(), "com.zarn.tessel-tray");
  EXPECT_EQ(request.metadata().user_id(), desktop::user_id());
  ASSERT_TRUE(request.has_archive_generate_initiate_message());
  EXPECT_EQ(request.archive_generate_initiate_message().archive_destination(), "/home/a/Desktop");
  EXPECT_EQ(request.archive_generate_initiate_message().user_context_log_source(),
            "/home/a/Library/Logs/Wendmere Client/");
}

// Runs the retry loop twice: once with a stream that appears during the fifth pause, once with
// none at all. In the first run five attempts fail and the sixth succeeds. In the second, -1 never
// equals the pause count, so the first attempt and 1000 retries give 1001 failure lines with 1000
// pauses between them.
TEST(ArchiveRequest, ShellLateThenUpAndNeverUp) {
  auto& log = test_log();
  for (const int up_after : {5, -1}) {
    SCOPED_TRACE(up_after);
    desktop::SenderSlot<ShellRequest> slot("ShellStreamManager");
    auto [sender, receiver] = desktop::make_queue<ShellRequest>(10);
    int pauses = 0;
    // Checks the requested length without waiting; 1000 real pauses of a second would take almost
    // 17 minutes. It also plays the late shell by filling the slot from inside a pause.
    const auto sleep = [&, s = sender](std::chrono::milliseconds d) mutable {
      EXPECT_EQ(d, 1000ms);
      if (++pauses == up_after) slot.set_stream_tx(s);
    };
    const size_t mark = log.mark();
    send_archive_generate_initiate_message("d", "l", [&](const ShellRequest& request) {
      desktop::add_message(slot, request, desktop::kTrayAddMessage, sleep);
    });
    const auto lines = log.since(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Added request on sending archive generate initiate message to queue.");
    if (up_after > 0) {
      EXPECT_EQ(count(lines, "The stream/tx is not open!"), 5u);
      EXPECT_EQ(count(lines, "Successfully added message."), 1u);
      EXPECT_TRUE(receiver.receive());
    } else {
      EXPECT_EQ(count(lines, "The stream/tx is not open!"), 1001u);
      EXPECT_EQ(pauses, 1000);
      // The line before the closing one, so giving up is logged before the sender's own last line.
      EXPECT_EQ(lines[lines.size() - 2], "Maximum retry count reached. Unable to add message.");
    }
  }
}

// The callback blocks until the test releases it, and the release comes after the click has
// returned. Were the callback run on the calling thread, the test would hang here.
TEST(ArchiveRequest, ClickTakesTheDesktopAndLogFolderAndReturnsAtOnce) {
  auto& log = test_log();
  test_support::TempFolder temp("tray-archive");
  const fs::path& home = temp.path();
  fs::create_directories(home / ".config");
  // A folder name other than "Desktop" proves that this file was read and no default used.
  // XDG_CONFIG_HOME is cleared next, as it would point the lookup away from the temporary home.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  ::unsetenv("XDG_CONFIG_HOME");
  std::promise<ShellRequest> queued;
  std::promise<void> release;
  // A shared future can be copied, which std::function requires of the callback that captures it.
  auto released = release.get_future().share();
  const size_t mark = log.mark();
  request_support_archive(
      [&, released](const ShellRequest& request) {
        released.wait();
        queued.set_value(request);
      },
      home.string());
  // The click returned while the request thread still waits.
  release.set_value();
  auto future = queued.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto request = future.get();
  EXPECT_EQ(request.archive_generate_initiate_message().archive_destination(),
            (home / "Schreibtisch").string());
  EXPECT_EQ(request.archive_generate_initiate_message().user_context_log_source(),
            home.string() + "/Library/Logs/Wendmere Client/");
  // The closing line is logged after the callback returns, so waiting for it ensures the detached
  // thread is done with the locals captured by reference, and that its lines are in the log.
  ASSERT_TRUE(eventually([&] {
    return count(log.since(mark),
                 "Added request on sending archive generate initiate message to queue.") == 1;
  }));
  // The platform line appears twice: once from the desktop lookup, once for the argument of
  // log_directory. Both folder lookups come before the thread's first line.
  EXPECT_TRUE(
      in_order(log.since(mark),
               {"get_current_platform function called.", "user_desktop_directory function called.",
                "get_current_platform function called.", "log_directory function called.",
                "send_archive_generate_initiate_message function called."}));
}

// Only a close request with a single window left is turned into a hide. With the notices window
// also open, the close goes ahead and nothing is hidden. If hiding fails, the close is still
// prevented and the failure is returned.
TEST(PreventQuitOnCloseWindow, OnlyTheLastWindowsCloseBecomesAHide) {
  using Kind = shell::WindowEvent::Kind;
  struct Case {
    const char* name;
    Kind kind;
    std::vector<std::string> windows;
    bool hide_fails;
    bool prevented;
    bool ok;
  };
  const Case cases[] = {
      {"moved", Kind::kMoved, {"AboutTessel"}, false, false, true},
      {"focus", Kind::kFocused, {"AboutTessel"}, false, false, true},
      {"close with the notices open",
       Kind::kCloseRequested,
       {"AboutTessel", "third_party_notices"},
       false,
       false,
       true},
      {"close of the last window", Kind::kCloseRequested, {"AboutTessel"}, false, true, true},
      {"hide fails", Kind::kCloseRequested, {"AboutTessel"}, true, true, false},
  };
  auto& log = test_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> hidden;
    shell::WindowEvent event(c.kind, "AboutTessel");
    const size_t mark = log.mark();
    auto result =
        prevent_quit_on_close_window(event, {[&] { return c.windows; },
                                             [&](const std::string& label) -> Result<void> {
                                               // The label is recorded before the failure is
                                               // returned, so `hidden` counts attempts and the
                                               // failing row also expects one.
                                               hidden.push_back(label);
                                               if (c.hide_fails) return fail("no such window");
                                               return {};
                                             }});
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(event.close_prevented(), c.prevented);
    EXPECT_EQ(hidden,
              c.prevented ? std::vector<std::string>{"AboutTessel"} : std::vector<std::string>{});
    const auto lines = log.since(mark);
    // The opening line must come first for every kind of event, including those that are then
    // ignored.
    EXPECT_EQ(lines.front(), "prevent_quit_on_close_window function called.");
    EXPECT_EQ(count(lines, "It is the last window, preventing close."), c.prevented ? 1u : 0u);
  }
}

}  // namespace
}  // namespace wm::tray
