#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/testing/temp_folder.h"
#include "common/testing/wait.h"
#include "desktop/json_log.h"
#include "desktop/log_capture.h"
#include "desktop/log_lines_test_util.h"
#include "main-window/commands.h"
#include "main-window/identity.h"
#include "main-window/page_events.h"
#include "main-window/stream_manager.h"
#include "tools/standin_shell/in_process_user_shell.h"

namespace wm::main_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the name of the desktop class within this namespace and supplies the bundle id, so the
// tests cannot ask for the capture with differing ids.
class LogCapture {
 public:
  static desktop::LogCapture& get() { return desktop::LogCapture::get(kBundleId); }
};

using desktop::count;
using desktop::in_order;

// Uses EXPECT because ASSERT needs a function returning void. After a failed parse the test goes
// on with whatever was read, and the JSON text in the message shows which input it was.
Response response_from_json(const std::string& json) {
  Response response;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &response).ok()) << json;
  return response;
}

// The payload is compared as dumped text, not as a JSON value, because the order of the keys
// counts as well as their content.
TEST(ConnectionStatusJson, KeyOrderRawNumbersAndNull) {
  struct Case {
    const char* response;  // protobuf JSON of a ConnectionStatusResponse
    const char* payload;
  };
  // The second connection lists its fields in another order than the payload does, so output order
  // cannot come from the input. An absent status becomes null, while a present but empty one
  // becomes 0 with an empty list. The values 7 and 9 check that numbers without a known name pass
  // through unchanged.
  const Case cases[] = {
      {R"({"oztaPluginStatus":{"overallConnectionStatus":"Connected","qevoConnections":[
          {"qevoId":"q-1","region":"eu-west","qevoConnectionStatus":"QevoConnected"},
          {"qevoConnectionStatus":"QevoConnecting","region":"us \"east\"","qevoId":"q-2"}]}})",
       R"({"ozta_plugin_status":{"overall_connection_status":1,"qevo_connections":[)"
       R"({"qevo_id":"q-1","region":"eu-west","qevo_connection_status":1},)"
       R"({"qevo_id":"q-2","region":"us \"east\"","qevo_connection_status":2}]}})"},
      {"{}", R"({"ozta_plugin_status":null})"},
      {R"({"oztaPluginStatus":{}})",
       R"({"ozta_plugin_status":{"overall_connection_status":0,"qevo_connections":[]}})"},
      {R"({"oztaPluginStatus":{"overallConnectionStatus":7,"qevoConnections":[
          {"qevoConnectionStatus":9}]}})",
       R"({"ozta_plugin_status":{"overall_connection_status":7,"qevo_connections":[)"
       R"({"qevo_id":"","region":"","qevo_connection_status":9}]}})"},
  };
  for (const Case& c : cases) {
    ConnectionStatusResponse response;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(c.response, &response).ok())
        << c.response;
    EXPECT_EQ(connection_status_json(response).dump(), c.payload);
  }
  // The status the sign-in commands emit before they queue a request: state 3 and an empty list,
  // not null.
  EXPECT_EQ(connection_status_json(connecting_status()).dump(),
            R"({"ozta_plugin_status":{"overall_connection_status":3,"qevo_connections":[]}})");
}

// Depends on no handle having been stored in this process; a test that stored one would change the
// outcome here.
TEST(Emitters, BeforeSetupFailWithTwoLines) {
  auto& log = LogCapture::get();
  const std::pair<const char*, std::function<Result<void>()>> emitters[] = {
      {"emit_connection_status_update", [] { return emit_connection_status_update({}); }},
      {"emit_auth_status_update", [] { return emit_auth_status_update("3"); }},
      {"emit_archive_generation_status_update",
       [] { return emit_archive_generation_status_update("1"); }},
      {"emit_error_message", [] { return emit_error_message("8"); }},
      {"emit_open_auth_link", [] { return emit_open_auth_link("https://sign.in/x"); }},
  };
  for (const auto& [name, emit] : emitters) {
    const size_t mark = log.mark();
    auto result = emit();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message(), "no application handle available");
    // The whole list is compared, so an emitter that logs a third line fails as surely as one that
    // leaves a line out.
    EXPECT_EQ(log.since(mark), (std::vector<std::string>{std::string(name) + " function called.",
                                                         "get_app_handle function called."}));
  }
}

// With WM_PRINT_USER_ID set, prints this process's user id; otherwise nothing to do.
TEST(UserId, Print) {
  if (!::getenv("WM_PRINT_USER_ID")) GTEST_SKIP();
  // The next test runs this one in a child process and finds the line by its "user-id=" prefix,
  // then cuts off those 8 characters. Prefix, grep pattern and offset must change together.
  std::printf("user-id=%s\n", desktop::user_id().c_str());
}

TEST(UserId, StableInAProcessNewInAnother) {
  const std::string id = desktop::user_id();
  EXPECT_EQ(desktop::user_id(), id);
  EXPECT_EQ(request_metadata().user_id(), id);
  // 32 hex digits and 4 dashes, grouped 8-4-4-4-12, which puts the dashes at indexes 8, 13, 18 and
  // 23.
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      // Upper-case hex digits are not accepted.
      EXPECT_TRUE(std::isdigit(id[i]) || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  // In a random UUID the first digit of the third group is the version, 4, and the first digit of
  // the fourth group is 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);

  // The link is read here because within the command /proc/self/exe would name the shell that
  // popen starts. The filter keeps the child to the printing test, so it does not start a child of
  // its own, and grep drops the test runner's other output.
  const std::string command = "WM_PRINT_USER_ID=1 '" + fs::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter=UserId.Print 2>&1 | grep ^user-id=";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
  ::pclose(child);
  // Skips the 8 characters of "user-id=" and takes the 36 of the id, leaving out the newline that
  // fgets keeps.
  const std::string other = std::string(line).substr(8, 36);
  EXPECT_EQ(other.size(), 36u);
  EXPECT_NE(other, id);
}

// No value returned means the message was handled; text means it was refused. A failing emitter
// does not count as a refusal: without a handle the emitters fail here, and the result is still
// empty.
TEST(HandleStreamMessage, EachVariant) {
  struct Case {
    const char* response;
    std::optional<std::string> error;
    // The line after the entry line, and whether an emitter was called.
    const char* received;
    // Expected as the third line. For the auth config without a URL it is the notice that the
    // message is empty, which stands where the emitter's line would be.
    const char* emitter;
  };
  const Case cases[] = {
      {R"({"connectionStatusResponse":{}})", std::nullopt,
       "MainUI received a connection status message: ConnectionStatusResponse { "
       "ozta_plugin_status: None }",
       "emit_connection_status_update function called."},
      {R"({"authConfigResponse":{"statusCode":3,"authUrl":"https://sign.in/a"}})", std::nullopt,
       "MainUI received an auth config message: AuthConfigResponse { status_code: 3, auth_url: "
       "\"https://sign.in/a\" }",
       "emit_open_auth_link function called."},
      {R"({"authConfigResponse":{"statusCode":200}})", std::nullopt,
       "MainUI received an auth config message: AuthConfigResponse { status_code: 200, "
       "auth_url: \"\" }",
       "Auth config message is empty!"},
      {R"({"archiveGenerateStatusMessage":{"status":"Completed","archivePath":""}})", std::nullopt,
       "MainUI received a archive generate status message: ArchiveGenerateStatusMessage { "
       "status: Completed, archive_path: Some(\"\"), error_message: None }",
       "emit_archive_generation_status_update function called."},
      {R"({"authStatusResponse":{"status":9}})", std::nullopt,
       "MainUI received an auth status message: AuthStatusResponse { status: 9 }",
       "emit_auth_status_update function called."},
      {R"({"errorMessage":{"error":"NoLocalConfig"}})", std::nullopt,
       "MainUI received an error message: ErrorMessage { error: NoLocalConfig }",
       "emit_error_message function called."},
      {R"({"authInitiateRequest":{}})", "MainUI received unexpected message type from the server!",
       nullptr, nullptr},
      {R"({"notificationMessage":{"title":"t"}})",
       "MainUI received unexpected message type from the server!", nullptr, nullptr},
      {R"({"disconnectResponse":{}})", "MainUI received unexpected message type from the server!",
       nullptr, nullptr},
      {"{}", "MainUI received a response without a message type", nullptr, nullptr},
  };
  auto& log = LogCapture::get();
  // Never opened: handling a message needs no stream, so one manager serves all the cases.
  StreamManager manager;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    const size_t mark = log.mark();
    EXPECT_EQ(manager.handle_stream_message(response_from_json(c.response)), c.error);
    const auto lines = log.since(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "handle_stream_message function called for StreamManager.");
    // A refused message logs the entry line alone; its error goes back to the caller, and the
    // listening loop's test below sees it logged.
    if (c.received == nullptr) {
      EXPECT_EQ(lines.size(), 1u);
      continue;
    }
    // At least three, since an emitter goes on to log its search for the handle.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], c.received);
    EXPECT_EQ(lines[2], c.emitter);
  }
}

// A manager whose slot holds a live queue, as while a stream is open.
struct OpenQueue {
  // Declared before `receiver`, whose initialiser calls make() and so already uses the manager's
  // slot. Pauses return at once, so a retry would not slow the tests.
  StreamManager manager{{.sleep = [](std::chrono::milliseconds) {}}};
  desktop::Receiver<Request> receiver;
  OpenQueue() : receiver(make()) {}
  desktop::Receiver<Request> make() {
    // The sender goes into the slot, where add_message finds it, and the receiver stays with the
    // test. Ten places are ample for the single request a case may queue.
    auto [sender, receiver] = desktop::make_queue<Request>(10);
    manager.slot().set_stream_tx(std::move(sender));
    return std::move(receiver);
  }
};

// Calls a page command as the dispatcher would and waits for its answer.
std::string call(const std::vector<std::pair<std::string, shell::CommandHandler>>& commands,
                 const std::string& name, shell::Json args) {
  // The handler may answer from another thread, so the answer comes through a promise. It can be
  // set once only: a second answer would make set_value throw.
  std::promise<std::string> answered;
  auto answer = answered.get_future();
  shell::Responder responder([&answered](std::string reply) { answered.set_value(reply); });
  for (const auto& [command, handler] : commands) {
    // The arguments are moved into the handler, which is sound because the names in the table are
    // distinct and at most one handler runs.
    if (command == name) handler({"main", name, std::move(args)}, responder);
  }
  // A late answer is reported as a failure after ten seconds, but get() below still waits for it,
  // as the responder refers to the promise on this stack.
  EXPECT_EQ(answer.wait_for(10s), std::future_status::ready) << name;
  return answer.get();
}

TEST(PageCommands, EachQueuesItsRequestWithTheMetadata) {
  test_support::TempFolder temp("main-window-home");
  const fs::path& home = temp.path();
  // The folder is named "Bureau" so that the expected path can only come from this file and not
  // from a default name. XDG_CONFIG_HOME is unset below so that the lookup goes to .config under
  // the new HOME.
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  struct Case {
    const char* command;
    shell::Json args;
    const char* reply;
    const char* request;             // protobuf JSON of the request variant queued; nullptr: none
    std::vector<std::string> lines;  // in this order among the command's lines
  };
  const std::string desktop = (home / "Bureau").string();
  // Ends at the folder of the product, without the bundle id that the program's own log adds to
  // it.
  const std::string logs = home.string() + "/Library/Logs/Wendmere Client/";
  // Put together at run time because the temporary folder's path is in it. The case below keeps
  // only a pointer into this string, so it must live as long as `cases`.
  const std::string archive = R"({"archiveGenerateInitiateMessage":{"archiveDestination":")" +
                              desktop + R"(","userContextLogSource":")" + logs + R"("}})";
  // The three token cases part at different points: " \t abc  " is trimmed and queued, blanks are
  // refused by the command body after its entry line, and a number is refused by the handler
  // before the body logs anything. The "ignored" argument shows that a command without arguments
  // does not object to extra ones.
  const Case cases[] = {
      {"send_magic_string_to_shell",
       {{"token", " \t abc  "}},
       R"({"ok":true,"value":null})",
       R"({"authInitiateResponse":{"orgIdentifier":"abc"}})",
       {"send_magic_string_to_shell function called.",
        "emit_connection_status_update function called.",
        "add_message function called for StreamManager.",
        "Added request on sending magic string abc to queue"}},
      {"send_magic_string_to_shell",
       {{"token", "  \n "}},
       R"({"ok":false,"error":"Invalid token"})",
       nullptr,
       {"send_magic_string_to_shell function called.", "Invalid token"}},
      {"send_magic_string_to_shell",
       {{"token", 5}},
       R"({"ok":false,"error":"invalid args `token` for command `send_magic_string_to_shell`: )"
       R"(invalid type: number, expected a string"})",
       nullptr,
       {}},
      {"send_local_auth_request_to_shell",
       shell::Json::object(),
       R"({"ok":true,"value":null})",
       R"({"localConfigAuthInitiateRequest":{}})",
       {"send_local_auth_request_to_shell function called.",
        "emit_connection_status_update function called.",
        "local config auth intiate request sending"}},
      {"send_connection_status_request",
       {{"ignored", 1}},
       R"({"ok":true,"value":null})",
       R"({"connectionStatusRequest":{}})",
       {"send_connection_status_request function called.",
        "Added request on sending connection status request to queue"}},
      {"send_auth_status_request",
       shell::Json::object(),
       R"({"ok":true,"value":null})",
       R"({"authStatusRequest":{}})",
       {"send_auth_status_request function called.",
        "Added request on sending auth status request to queue"}},
      {"send_initial_system_check_request",
       shell::Json::object(),
       R"({"ok":true,"value":null})",
       R"({"initialSystemCheckRequest":{}})",
       {"send_initial_system_check_request function called.",
        "Added request on sending initial system check request to queue"}},
      {"send_disconnect_request_to_shell",
       shell::Json::object(),
       R"({"ok":true,"value":null})",
       R"({"disconnectRequest":{}})",
       {"Send Disconnect request to Shell is called",
        "Request to Shell to disconnect is sent successfully"}},
      {"send_archive_generate_initiate_message",
       shell::Json::object(),
       R"({"ok":true,"value":null})",
       archive.c_str(),
       {"send_archive_generate_initiate_message function called.",
        "user_desktop_directory function called for Platform.",
        "log_directory function called for Platform.",
        "Added request on sending archive generate initiate message to queue"}},
      {"log_from_js",
       {{"level", "warn"}, {"message", "from the page"}},
       R"({"ok":true,"value":null})",
       nullptr,
       {"[JS] from the page"}},
      {"log_from_js",
       {{"message", "no level"}},
       R"({"ok":false,"error":"invalid args `level` for command `log_from_js`: command )"
       R"(log_from_js missing required key level"})",
       nullptr,
       {}},
  };
  auto& log = LogCapture::get();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // A new manager and queue for each case, so a request left over from one cannot be taken for
    // the next one's.
    OpenQueue open;
    // The detached thread uses `open.manager` only before it answers, and call() waits for the
    // answer, so the case can end without joining the thread.
    const auto commands = page_commands(
        open.manager, [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
    // Taken after the queue and the table are set up, so that only lines from the call itself are
    // compared.
    const size_t mark = log.mark();
    EXPECT_EQ(call(commands, c.command, c.args), c.reply);
    const auto lines = log.since(mark);
    EXPECT_TRUE(in_order(lines, c.lines));
    // An empty list of expected lines is a claim of its own: the call must log nothing.
    if (c.lines.empty()) {
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
    }
    // Nothing else is queued: with its sender gone, the queue ends after the request.
    open.manager.slot().set_stream_tx(std::nullopt);
    auto queued = open.receiver.receive();
    if (c.request == nullptr) {
      EXPECT_FALSE(queued);
      continue;
    }
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->metadata().plugin_id(), "com.zarn.tessel-app");
    // The token must be present and empty, which differs from a field never set, so both are
    // checked.
    EXPECT_TRUE(queued->metadata().has_plugin_auth_token());
    EXPECT_EQ(queued->metadata().plugin_auth_token(), "");
    EXPECT_EQ(queued->metadata().user_id(), desktop::user_id());
    Request variant = *queued;
    // The user id is new in every process, so the metadata is checked by itself above and removed
    // before the rest is compared as fixed text.
    variant.clear_metadata();
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(variant, &json).ok());
    EXPECT_EQ(json, c.request);
    EXPECT_FALSE(open.receiver.receive());
  }
}

// The manager has no stream, so each attempt finds the slot empty. The last attempt is not
// followed by a pause, which gives 1000 attempts but 999 pauses.
TEST(PageCommands, NoStreamGivesUpAfterAttempt1000ThenTheClosingLine) {
  auto& log = LogCapture::get();
  std::atomic<int> pauses{0};
  StreamManager manager({.sleep = [&](std::chrono::milliseconds d) {
    // The length is checked in the hook and not waited for; in real time the pauses would take 999
    // seconds.
    EXPECT_EQ(d, 1000ms);
    ++pauses;
  }});
  const size_t mark = log.mark();
  send_connection_status_request(manager);
  const auto lines = log.since(mark);
  EXPECT_EQ(count(lines, "The stream/tx is not open!"), 1000u);
  EXPECT_EQ(pauses, 999);
  ASSERT_GE(lines.size(), 2u);
  // Giving up is logged just before the command's closing line, which still says the request was
  // added.
  EXPECT_EQ(lines[lines.size() - 2], "Maximum retry count reached. Unable to add message.");
  EXPECT_EQ(lines.back(), "Added request on sending connection status request to queue");
}

// The stream against the stand-in shell's per-user side, with pauses counted, not waited.
struct StreamHarness {
  // The order of the members matters: the manager takes the shell's folder when it is built and
  // its sleep hook counts in `pauses`, so both come first and are destroyed after it.
  tools::InProcessUserShell shell{"main-window-stream"};
  std::atomic<int> pauses{0};
  StreamManager manager{{.socket_folder = shell.folder(),
                         .answer_timeout = 5s,
                         .sleep = [this](std::chrono::milliseconds) {
                           ++pauses;
                           // A short real wait keeps a retrying stream from spinning while the
                           // test waits for it.
                           std::this_thread::sleep_for(1ms);
                         }}};
  std::vector<nlohmann::ordered_json> requests() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : shell.streams().records()) {
      if (r.contains("request")) out.push_back(r["request"]);
    }
    return out;
  }
};

TEST(StreamManager, TokenThenStreamWithMetadataAndTheFirstRequest) {
  auto& log = LogCapture::get();
  const size_t mark = log.mark();
  StreamHarness h;
  h.manager.open_stream();
  // Waits for both sides: the manager may count the stream as opened before the shell has recorded
  // its first request.
  ASSERT_TRUE(eventually([&] { return h.manager.opened_count() == 1 && !h.requests().empty(); }));
  h.manager.stop();

  const auto calls = h.shell.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["plugin_id"], "com.zarn.tessel-app");
  EXPECT_EQ(calls[0]["plugin_name"], "Wendmere Client");
  // The gRPC library adds user-agent by itself, so that is the one key allowed here.
  for (const auto& pair : calls[0]["metadata"]) {
    EXPECT_EQ(pair[0], "user-agent") << "the token call carries none of our metadata";
  }
  const auto records = h.shell.streams().records();
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& pair : records[0]["metadata"]) {
    // Keeps our three keys and passes over what the library adds. The result is compared as a
    // list, so their order in the record and any repetition count too.
    const std::string key = pair[0];
    if (key == "plugin-id" || key == "authorization" || key == "user-id") {
      ours.emplace_back(key, pair[1]);
    }
  }
  EXPECT_EQ(ours,
            (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer token#1"},
                                                              {"plugin-id", "com.zarn.tessel-app"},
                                                              {"user-id", desktop::user_id()}}));
  const auto first = h.requests().at(0);
  EXPECT_TRUE(first.contains("auth_status_request"));
  // The token travels in the stream's authorization header; the request's own token field stays
  // empty even after a token was obtained.
  EXPECT_EQ(first["metadata"]["plugin_auth_token"], "");
  EXPECT_EQ(first["metadata"]["plugin_id"], "com.zarn.tessel-app");
  EXPECT_EQ(first["metadata"]["user_id"], desktop::user_id());

  EXPECT_TRUE(in_order(
      log.since(mark),
      {"open_stream function called for StreamManager.",
       "send_plugin_auth_token_request function called for StreamManager.",
       "Attempting to open UDS channel.", "set_auth_token function called.",
       "Successfully set the auth token.", "Attempting to create client for gRPC streaming.",
       "initiate_stream function called for StreamManager.", "Initiated stream with empty message.",
       "header_interceptor function called with req: Request { metadata: MetadataMap { headers: "
       "{} }, message: Streaming, extensions: Extensions }",
       "Stream opened successfully with an initial message!",
       "emit_connection_status_update function called.",
       "listen_for_messages function called for StreamManager.",
       "Listening for messages asynchronously."}));
  // A first attempt that succeeds must not pause at all.
  EXPECT_EQ(h.pauses, 0);
}

// Two messages that are refused, one that is handled, then the end of the stream. The handled one
// comes after the refused ones to show that a refusal is logged and does not end the stream.
TEST(StreamManager, ResponsesThenAnEndReopen) {
  auto& log = LogCapture::get();
  StreamHarness h;
  for (const char* line :
       {R"({"send":{}})", R"({"send":{"disconnectResponse":{}}})",
        R"({"send":{"authStatusResponse":{"status":"AuthPending"}}})", R"({"end":true})"}) {
    h.shell.script(tools::kUiMethod, line);
  }
  const size_t mark = log.mark();
  h.manager.open_stream();
  // The second opening can only follow the scripted end of the first stream, so by then the lines
  // for all three messages have been logged.
  ASSERT_TRUE(eventually([&] { return h.manager.opened_count() == 2; }));
  h.manager.stop();
  const auto lines = log.since(mark);
  EXPECT_TRUE(in_order(
      lines, {"Error parsing message: MainUI received a response without a message type",
              "Stream stays open, but there are no messages right now.",
              "Error parsing message: MainUI received unexpected message type from the server!",
              "MainUI received an auth status message: AuthStatusResponse { status: AuthPending }",
              "Server closed the stream.", "Stream closed.", "emit_error_message function called.",
              "set_stream_tx function called for StreamManager.",
              "open_stream function called for StreamManager.",
              "send_plugin_auth_token_request function called for StreamManager."}));
  // An exact count, since in_order alone would not notice further reopenings.
  EXPECT_EQ(count(lines, "open_stream function called for StreamManager."), 2u);
  EXPECT_EQ(h.pauses, 1) << "one pause before reopening a stream that ended so soon";
  EXPECT_EQ(h.shell.calls().size(), 2u) << "a new token for the new stream";
}

// The two cases fail at different steps: a rejection comes after the token was obtained, when the
// stream is opened, while without a shell the token step itself cannot connect.
TEST(StreamManager, RefusalsAndMissingShellRetryEverySecond) {
  struct Case {
    const char* name;
    bool shell;
    const char* script;
    const char* line;
  };
  const Case cases[] = {
      {"rejected in the headers", true, R"({"reject":"no"})", "Error opening the stream: "},
      {"no shell", false, nullptr, "Failed to connect to server while getting auth token: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& log = LogCapture::get();
    StreamHarness h;
    if (c.script) {
      // One rejection for each of the three failures the test waits for.
      for (int i = 0; i < 3; ++i) h.shell.script(tools::kUiMethod, c.script);
    }
    // Its pauses are counted in the harness as well, so the check on `h.pauses` below serves both
    // cases.
    StreamManager missing({.socket_folder = "/nonexistent/", .sleep = [&](auto) {
                             ++h.pauses;
                             std::this_thread::sleep_for(1ms);
                           }});
    StreamManager& manager = c.shell ? h.manager : missing;
    const size_t mark = log.mark();
    manager.open_stream();
    const auto failures = [&] {
      size_t n = 0;
      // Compared by prefix, because the text after the colon is the error's own and may vary.
      for (const auto& line : log.since(mark)) n += line.starts_with(c.line);
      return n;
    };
    ASSERT_TRUE(eventually([&] { return failures() >= 3; }));
    manager.stop();
    // From the first failure to the third: a pause each, and nothing shown as open or closed.
    auto lines = log.since(mark);
    auto first = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.starts_with(c.line); });
    // Starts at the first failure and moves on twice, each time from the line after the last
    // match, to reach the third. The wait above has made sure that there are three.
    auto third = first;
    for (int i = 0; i < 2; ++i) {
      third = std::find_if(third + 1, lines.end(),
                           [&](const std::string& l) { return l.starts_with(c.line); });
    }
    // Drops what came before the first failure and after the third, where another attempt may
    // already have begun before stop().
    lines = std::vector<std::string>(first, third + 1);
    // At least two, one between each pair of neighbouring failures; more may have been counted
    // before the manager stopped.
    EXPECT_GE(h.pauses, 2);
    EXPECT_EQ(count(lines, "emit_connection_status_update function called."), 0u);
    EXPECT_EQ(count(lines, "emit_error_message function called."), 0u);
    if (!c.shell) {
      // Read from the mark again because `lines` was cut to the part between failures, and the two
      // lines counted here come before the first of them.
      const auto all = log.since(mark);
      EXPECT_EQ(count(all, "open_stream function called for StreamManager."), 1u);
      EXPECT_EQ(count(all, "send_plugin_auth_token_request function called for StreamManager."), 1u)
          << "a missing socket is retried within the token step";
    }
  }
}

}  // namespace
}  // namespace wm::main_window
