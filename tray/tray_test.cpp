/*
 * Drives the tray's functions against a fake surface and a temporary locale folder, without a real
 * desktop or real pauses. A Harness starts with no handle stored, as the tray does before setup;
 * after store_handle() its env.surface() returns the fake. Sleeps add up in `slept` and can run
 * on_sleep, which lets a test change something in the middle of a retry loop. Log checks take a
 * mark first and read just the lines after it, so output of earlier cases does not count.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/temp_folder.h"
#include "common/testing/wait.h"
#include "desktop/locale_texts.h"
#include "desktop/log_capture.h"
#include "desktop/log_lines_test_util.h"
#include "desktop/stream_queue.h"
#include "tray/app.h"
#include "tray/identity.h"
#include "tray/notification.h"
#include "tray/shell_stream_manager.h"
#include "tray/translation.h"
#include "tray/tray_menu.h"

namespace wm::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

desktop::LogCapture& log_capture() { return desktop::LogCapture::get(kBundleId); }

using desktop::count;

// Records what the tray asks of its surface.
class FakeSurface : public Surface {
 public:
  void set_item_label(const std::string& id, const std::string& label) override {
    // Every override takes this lock, so calls from several threads cannot race on the records;
    // the tests read them unlocked after the call under test has returned.
    std::lock_guard lock(mutex);
    labels.emplace_back(id, label);
  }
  void set_icon(const std::string& name) override {
    std::lock_guard lock(mutex);
    icons.push_back(name);
  }
  Result<void> notify(const shell::Notification& notification) override {
    std::lock_guard lock(mutex);
    notifications.push_back(notification);
    return {};
  }
  Result<void> reveal(const std::string& path) override {
    std::lock_guard lock(mutex);
    revealed.push_back(path);
    return {};
  }
  Result<void> launch(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex);
    // Recorded before the error is returned, so a failed launch is listed in `launched` too.
    launched.push_back(argv);
    if (launch_error) return fail(*launch_error);
    return {};
  }
  std::optional<std::string> locale() override {
    std::lock_guard lock(mutex);
    ++locale_asks;
    return system_locale;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<std::string> icons;
  std::vector<shell::Notification> notifications;
  std::vector<std::string> revealed;
  std::vector<std::vector<std::string>> launched;
  // When set, launch() fails with this text.
  std::optional<std::string> launch_error;
  // Empty plays a system that reports no locale.
  std::optional<std::string> system_locale = "en-US";
  // Zero after a lookup proves that it ended before asking for the language.
  int locale_asks = 0;
};

// An environment over a fake surface, a resource folder of its own and a clock that only counts.
struct Harness {
  Harness() {
    // Has to match the path that locale_folder builds from the resource folder, "_up_" included,
    // or get_translation would not find the files written here.
    locales = folder / "_up_" / desktop::kLocaleDataFolder;
    fs::create_directories(locales);
    write("en.json", R"({"UI":{},"Tray":{
        "CONNECTING_STATUS":"Connecting","CONNECTED_STATUS":"Connected",
        "NOT_CONNECTED_STATUS":"Not connected","LIMITED_CONNECTIVITY_STATUS":"Limited",
        "CONNECTED_BODY":"You are in","NOT_CONNECTED_BODY":"You are out",
        "LIMITED_CONNECTIVITY_BODY":"Partly","LAUNCH_TESSEL_UI":"Show",
        "CREATE_SUPPORT_ARCHIVE":"Report","SHOW_ABOUT_WINDOW":"About"}})");
    // This lambda and others below hold `this`, so a Harness must stay where it was built and not
    // be copied or moved.
    env.surface = [this]() -> std::shared_ptr<Surface> {
      std::lock_guard lock(mutex);
      return stored;
    };
    env.resource_folder = [this]() -> std::optional<fs::path> { return folder; };
    // This folder is not there, so a lookup that preferred it to the resource folder would end in
    // "ERROR".
    env.working_folder = [] { return std::optional<fs::path>("/nonexistent/work"); };
    // Returns at once, so even the 1000 s of the add_message test cost no real time. The pause is
    // added before on_sleep runs.
    env.sleep = [this](std::chrono::milliseconds pause) {
      slept += pause;
      if (on_sleep) on_sleep();
    };
    env.errors = &errors;
    env.launch_command = {"main-window"};
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(locales / name) << text;
  }
  // From here on env.surface() finds the fake; on_sleep may call this, as the lock is not held
  // during a sleep.
  void store_handle() {
    std::lock_guard lock(mutex);
    stored = surface;
  }

  test_support::TempFolder temp{"tray-test"};
  // Initialised from `temp`, so it must be declared after it.
  fs::path folder = temp.path();
  fs::path locales;
  std::shared_ptr<FakeSurface> surface = std::make_shared<FakeSurface>();
  std::mutex mutex;
  // What env.surface() hands out: null until store_handle(), while `surface` exists from the start
  // so that a test can prepare and inspect it.
  std::shared_ptr<Surface> stored;
  std::chrono::milliseconds slept{0};
  std::function<void()> on_sleep;
  std::ostringstream errors;
  TrayEnv env;
};

TEST(DisplayNotification, RetriesWhileThereIsNoHandle) {
  struct Case {
    const char* name;
    int store_after_sleeps;  // -1: never; 0: before the call
    size_t errors;
    size_t retries;
    bool gave_up;
    std::chrono::milliseconds slept;
  };
  // There are at most three attempts with 3000 ms between them. Without a handle that makes 3
  // errors, 2 retries and 2 * 3000 = 6000 ms. A handle stored in the first wait is found by the
  // second attempt, which leaves 1 error, 1 retry and 3000 ms.
  const Case cases[] = {
      {"never", -1, 3, 2, true, 6000ms},
      {"during the first wait", 1, 1, 1, false, 3000ms},
      {"during the second wait", 2, 2, 2, false, 6000ms},
      {"before", 0, 0, 0, false, 0ms},
  };
  auto& log = log_capture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case, since a handle stored by one case would carry over into the next.
    Harness h;
    int sleeps = 0;
    if (c.store_after_sleeps == 0) h.store_handle();
    h.on_sleep = [&] {
      // Counts up before comparing, so 1 stores the handle during the first pause, and -1 never
      // matches.
      if (++sleeps == c.store_after_sleeps) h.store_handle();
    };
    const size_t mark = log.mark();
    display_notification(h.env, "T", "B", "/tmp/a b.zip");
    const auto lines = log.since(mark);
    EXPECT_EQ(lines.front(),
              "display_notification function called with title T, body B, and filepath "
              "Some(\"/tmp/a b.zip\").");
    EXPECT_EQ(count(lines, "Error displaying notification: \"App handle is not initialized.\""),
              c.errors);
    // The comparison yields 0 or 1: the line must appear once if that many retries are due, and
    // otherwise not at all.
    EXPECT_EQ(count(lines, "Retry 1 to display notification in 3000 ms."), c.retries >= 1);
    EXPECT_EQ(count(lines, "Retry 2 to display notification in 3000 ms."), c.retries >= 2);
    EXPECT_EQ(count(lines, "ERROR: Display notification failed 3 times, giving up."), c.gave_up);
    EXPECT_EQ(count(lines, "Notification displayed successfully."), !c.gave_up);
    EXPECT_EQ(h.slept, c.slept);
    if (c.gave_up) {
      EXPECT_TRUE(h.surface->notifications.empty());
      // Giving up skips the reveal as well, so no file is shown without its notification.
      EXPECT_TRUE(h.surface->revealed.empty());
    } else {
      ASSERT_EQ(h.surface->notifications.size(), 1u);
      const auto& n = h.surface->notifications[0];
      EXPECT_EQ(n.app_name, "com.zarn.wendmereclient-tray");
      EXPECT_EQ(n.title, "T");
      EXPECT_EQ(n.body, "B");
      EXPECT_EQ(n.icon, "../icons/icon_48x48.png");
      EXPECT_EQ(h.surface->revealed, std::vector<std::string>{"/tmp/a b.zip"});
      EXPECT_EQ(count(lines, "Opening file: /tmp/a b.zip"), 1u);
    }
  }
}

TEST(NotificationPayload, ReadsStrictly) {
  struct Case {
    const char* json;
    const char* title;  // nullptr: fails
    const char* error_part;
  };
  // An object may carry unknown members, even nested ones, and empty strings count as given. The
  // array form goes by position, so a single element is one too few. A repeated key is refused
  // rather than settled in favour of one value.
  const Case cases[] = {
      {R"({"title":"T","body":"B","extra":[1,{"x":null}]})", "T", ""},
      {R"(["T","B"])", "T", ""},
      {R"({"title":"","body":""})", "", ""},
      {R"({"title":"T"})", nullptr, "missing field `body`"},
      {R"({"title":"T","title":"U","body":"B"})", nullptr, "duplicate key `title`"},
      {R"({"title":5,"body":"B"})", nullptr, "invalid type"},
      {R"(["T"])", nullptr, "invalid length"},
      {"not json", nullptr, "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto payload = NotificationPayload::parse(c.json);
    // The pointer, not the text, marks an expected failure: the third case succeeds with an empty
    // title.
    if (c.title) {
      ASSERT_TRUE(payload) << payload.error().full();
      EXPECT_EQ(payload->title, c.title);
    } else {
      ASSERT_FALSE(payload);
      EXPECT_NE(payload.error().full().find(c.error_part), std::string::npos)
          << payload.error().full();
    }
  }
}

// The broker stream's host in the program: the strict payload reader and the surface's
// notification, so a broker notification shows what its payload says.
TEST(BrokerHost, ReadsPayloadsStrictlyAndShowsThemOnTheSurface) {
  Harness h;
  h.store_handle();
  TmbHost host = broker_host(h.env);
  auto read = host.read_notification(R"({"title":"T","body":"B","x":1})");
  ASSERT_TRUE(read) << read.error().full();
  host.display_notification(read->title, read->body);
  ASSERT_EQ(h.surface->notifications.size(), 1u);
  EXPECT_EQ(h.surface->notifications[0].title, "T");
  EXPECT_EQ(h.surface->notifications[0].body, "B");
  // The broker's callback takes a title and a body but no path, so nothing may be revealed.
  EXPECT_TRUE(h.surface->revealed.empty());
  // Tells the strict reader from a lenient one, which would accept this payload and pick one of
  // the two titles.
  auto twice = host.read_notification(R"({"title":"T","title":"U","body":"B"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().full().find("duplicate key `title`"), std::string::npos);
}

TEST(GetTranslation, ReadsTheLocaleFileAfreshEveryTime) {
  struct Case {
    const char* name;
    const char* file;  // written as en.json; nullptr: none
    const char* key;
    const char* text;
    const char* error_part;  // of the standard error line; "" for none
  };
  // One wrong value spoils the whole lookup: "N" is a number, so even the good key "K" gives
  // "ERROR". A missing key is no failure and gives an empty text without an error line. A repeated
  // key takes its last value, while a repeated group is refused.
  const Case cases[] = {
      {"present", R"({"Tray":{"K":"text"}})", "K", "text", ""},
      {"missing key", R"({"Tray":{"K":"text"}})", "OTHER", "", ""},
      {"a number", R"({"Tray":{"K":"text","N":1}})", "K", "ERROR",
       "Error while loading translations: text \"N\" of \"Tray\" is a number"},
      {"duplicate group", R"({"Tray":{"K":"a"},"Tray":{"K":"b"}})", "K", "ERROR",
       "Error while loading translations: member \"Tray\" is given twice"},
      {"duplicate key", R"({"Tray":{"K":"first","K":"last"}})", "K", "last", ""},
      {"no group", R"({"UI":{"K":"text"}})", "K", "ERROR", "missing member \"Tray\""},
      {"not JSON", "{", "K", "ERROR", "Error while loading translations: "},
      {"missing file", nullptr, "K", "ERROR", "Error while loading translations: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.store_handle();
    // Removes the file the harness wrote, so the case with nullptr really has none.
    fs::remove(h.locales / "en.json");
    if (c.file) h.write("en.json", c.file);
    EXPECT_EQ(get_translation(h.env, c.key), c.text);
    const std::string errors = h.errors.str();
    if (*c.error_part) {
      EXPECT_NE(errors.find(c.error_part), std::string::npos) << errors;
      // Exactly one newline: the failure is reported once, on a line that is ended.
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
    } else {
      EXPECT_EQ(errors, "");
    }
  }
}

TEST(GetTranslation, LocaleFolderAndFileChoice) {
  Harness h;
  h.store_handle();
  // The file name has an underscore where the locale has a hyphen: "pt-BR" selects pt_BR.json.
  h.write("pt_BR.json", R"({"Tray":{"K":"portugues"}})");
  h.write("en.json", R"({"Tray":{"K":"english"}})");
  h.surface->system_locale = "pt-BR";
  EXPECT_EQ(get_translation(h.env, "K"), "portugues");
  // A change of the system language counts at the next call.
  for (auto locale : {std::optional<std::string>("pt-PT"), std::optional<std::string>(),
                      std::optional<std::string>("../../etc")}) {
    // Each of these ends at en.json: "pt-PT" does not take the pt_BR file, no locale leaves
    // nothing to choose by, and a locale shaped like a path selects no other file.
    h.surface->system_locale = locale;
    EXPECT_EQ(get_translation(h.env, "K"), "english");
  }
  // Without a resource folder: the working folder + "..".
  h.env.resource_folder = [] { return std::optional<fs::path>(); };
  // Paths compare by their parts, so the ".." must still be there: locale_folder joins and does
  // not normalise.
  EXPECT_EQ(locale_folder(h.env), fs::path("/nonexistent/work/..") / desktop::kLocaleDataFolder);
  // Reuses the lambda that returns no folder. With both sources empty, locale_folder gives nothing
  // and the lookup ends before a file is opened.
  h.env.working_folder = h.env.resource_folder;
  EXPECT_EQ(get_translation(h.env, "K"), "ERROR");
}

TEST(GetTranslation, BeforeSetupIsErrorWithoutReadingAnything) {
  Harness h;
  // An attempt to read would now fail for an ordinary user and leave a line in `errors`, so the
  // empty stream below shows that none was made.
  fs::permissions(h.locales, fs::perms::none);
  EXPECT_EQ(get_translation(h.env, "CONNECTED_STATUS"), "ERROR");
  EXPECT_EQ(h.errors.str(), "");
  EXPECT_EQ(h.surface->locale_asks, 0);
  // Given back before set_tray_menu has to read en.json and before the temporary folder is cleared
  // away.
  fs::permissions(h.locales, fs::perms::owner_all);

  const auto tray = create_tray(h.env, {});
  ASSERT_EQ(tray.menu.size(), 5u);
  EXPECT_EQ(tray.icon, "state-connecting");
  // Index 1 is left out because the separator has no text to translate.
  for (size_t i : {0u, 2u, 3u, 4u}) EXPECT_EQ(tray.menu[i].label, "ERROR");
  EXPECT_TRUE(tray.menu[1].separator);
  EXPECT_FALSE(tray.menu[0].enabled);
  EXPECT_FALSE(set_tray_menu(h.env));

  h.store_handle();
  ASSERT_TRUE(set_tray_menu(h.env));
  // This is the order of the table in set_tray_menu, not of the menu from top to bottom; the
  // separator gets no label.
  const std::vector<std::pair<std::string, std::string>> labels{
      {"connection_status", "Connecting"},
      {"show_about_window", "About"},
      {"create_support_archive", "Report"},
      {"launch_tessel_ui", "Show"}};
  EXPECT_EQ(h.surface->labels, labels);
}

TEST(UpdateConnectionStatus, MenuLineAlwaysNotificationAndIconOnChange) {
  using tessel::shared::Connected;
  using tessel::shared::Connecting;
  using tessel::shared::LimitedConnectivity;
  using tessel::shared::NotConnected;
  struct Step {
    Status status;
    const char* line;
    const char* notification;  // title, nullptr for none
    const char* icon;          // nullptr: unchanged
  };
  // The order matters, since each step is compared with the status left by the one before. The
  // first row changes nothing because a new environment starts as NotConnected. Connecting raises
  // no notification but still counts as a change, so the Connected after it notifies again.
  const Step steps[] = {
      {NotConnected, "Not connected", nullptr, nullptr},
      {Connected, "Connected", "Connected", "state-connected"},
      {Connected, "Connected", nullptr, nullptr},
      {Connecting, "Connecting", nullptr, "state-connecting"},
      {Connected, "Connected", "Connected", "state-connected"},
      {LimitedConnectivity, "Limited", "Limited", "state-limited-connectivity"},
      {NotConnected, "Not connected", "Not connected", "state-not-connected"},
  };
  // Shared by the steps so that the remembered status carries over; the records are cleared per
  // step instead, which leaves just that step's own calls to check.
  Harness h;
  h.store_handle();
  for (const Step& step : steps) {
    SCOPED_TRACE(status_name(step.status));
    h.surface->labels.clear();
    h.surface->notifications.clear();
    h.surface->icons.clear();
    update_connection_status(h.env, step.status);
    EXPECT_EQ(h.surface->labels,
              (std::vector<std::pair<std::string, std::string>>{{"connection_status", step.line}}));
    if (step.notification) {
      ASSERT_EQ(h.surface->notifications.size(), 1u);
      EXPECT_EQ(h.surface->notifications[0].title, step.notification);
    } else {
      EXPECT_TRUE(h.surface->notifications.empty());
    }
    EXPECT_EQ(h.surface->icons,
              step.icon ? std::vector<std::string>{step.icon} : std::vector<std::string>{});
  }
  // With the handle there from the start, no update had to pause.
  EXPECT_EQ(h.slept, 0ms);
}

TEST(UpdateConnectionStatus, WaitsForTheHandleASecondAtATime) {
  Harness h;
  int sleeps = 0;
  h.on_sleep = [&] {
    // Stored during the second pause: the first two looks fail and the third succeeds, which gives
    // two error lines and 2 * 1000 ms.
    if (++sleeps == 2) h.store_handle();
  };
  auto& log = log_capture();
  const size_t mark = log.mark();
  update_connection_status(h.env, tessel::shared::Connected);
  const auto lines = log.since(mark);
  EXPECT_EQ(h.slept, 2000ms);
  EXPECT_EQ(count(lines,
                  "Error updating connection status: \"App handle is not initialized, unable to "
                  "update connection status.\""),
            2u);
  EXPECT_EQ(count(lines, "Will retry update connection status in 1000 ms."), 2u);
  // Waiting does not lose the report: Connected still differs from the initial NotConnected and
  // raises its notification.
  EXPECT_EQ(h.surface->notifications.size(), 1u);
  EXPECT_EQ(lines.back(), "Connection status updated successfully.");
}

TEST(TrayEvents, OnlyMenuClicksAct) {
  Harness h;
  h.store_handle();
  int archives = 0;
  int abouts = 0;
  h.env.create_support_archive = [&] { ++archives; };
  h.env.show_about_window = [&] { ++abouts; };
  using Kind = shell::TrayEvent::Kind;
  for (auto kind : {Kind::kLeftClick, Kind::kRightClick, Kind::kDoubleClick}) {
    // Carries the id of a working entry, so the event's kind is the one reason that nothing
    // starts.
    system_tray_event_handler(h.env, {kind, "launch_tessel_ui"});
  }
  // A menu click on the status line has an id that no branch handles.
  system_tray_event_handler(h.env, {Kind::kMenuClick, "connection_status"});
  EXPECT_TRUE(h.surface->launched.empty());
  system_tray_event_handler(h.env, {Kind::kMenuClick, "launch_tessel_ui"});
  system_tray_event_handler(h.env, {Kind::kMenuClick, "create_support_archive"});
  system_tray_event_handler(h.env, {Kind::kMenuClick, "show_about_window"});
  // One launch from the one click on its entry; the four events before it added none.
  EXPECT_EQ(h.surface->launched, std::vector<std::vector<std::string>>{{"main-window"}});
  EXPECT_EQ(archives, 1);
  EXPECT_EQ(abouts, 1);

  // A start that fails is not silent.
  auto& log = log_capture();
  const size_t mark = log.mark();
  // Makes the fake fail from here on. The handler returns nothing, so the log is the place where
  // the failure can be seen.
  h.surface->launch_error = "Failed to launch main-window: No such file or directory";
  system_tray_event_handler(h.env, {Kind::kMenuClick, "launch_tessel_ui"});
  EXPECT_EQ(count(log.since(mark),
                  "Failed to start the main window: Failed to launch "
                  "main-window: No such file or directory"),
            1u);
}

TEST(ShellStreamManager, AddMessageWaitsForAStreamAndGivesUpAfter1001Attempts) {
  auto& log = log_capture();
  Harness h;
  desktop::TrayTokenSlot token(h.env.sleep);
  ShellStreamManager manager(h.env, token);
  ShellRequest request;
  // Touching the sub-message is enough to mark it as present, which the check on the received
  // request relies on.
  request.mutable_connection_status_request();

  size_t mark = log.mark();
  manager.add_message(request);
  auto lines = log.since(mark);
  EXPECT_EQ(lines.front(), "add_message function called.");
  // Pauses lie between attempts and none follows the last, so 1001 attempts log 1001 errors but
  // sleep 1000 times, 1000 s in all.
  EXPECT_EQ(count(lines, "The stream/tx is not open!"), 1001u);
  EXPECT_EQ(lines.back(), "Maximum retry count reached. Unable to add message.");
  EXPECT_EQ(h.slept, 1000s);

  // A sender stored during a wait takes the request on the next attempt.
  auto [sender, receiver] = desktop::make_queue<ShellRequest>(10);
  // Runs in the first pause, so the first attempt fails and the second finds the sender: one error
  // line and 1000 ms.
  h.on_sleep = [&, sender = sender] { manager.slot().set_stream_tx(sender); };
  // Reset because the first part's 1000 s are still in the sum.
  h.slept = 0ms;
  mark = log.mark();
  manager.add_message(request);
  lines = log.since(mark);
  EXPECT_EQ(count(lines, "The stream/tx is not open!"), 1u);
  EXPECT_EQ(lines.back(), "Successfully added message.");
  EXPECT_EQ(h.slept, 1000ms);
  // Read from the other end of the queue, so the success line is backed by a request that arrived.
  auto received = receiver.receive();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->has_connection_status_request());
}

TEST(ShellStreamManager, UnexpectedAndEmptyResponsesAreErrors) {
  Harness h;
  // The accepted response at the end puts a label on the surface, so a handle has to be stored.
  h.store_handle();
  desktop::TrayTokenSlot token(h.env.sleep);
  ShellStreamManager manager(h.env, token);
  ShellResponse response;
  response.mutable_auth_status_response()->set_status(tessel::shell::AuthPending);
  auto error = manager.handle_stream_message(response);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            "TrayUI received unexpected message type from the server!: AuthStatusResponse { "
            "status: AuthPending }");
  // A default response has no kind set, which is an error of its own and not a message to pass
  // over.
  EXPECT_TRUE(manager.handle_stream_message(ShellResponse()));
  // The status inside keeps its default value, which the label check below expects to read as
  // NotConnected.
  response.mutable_connection_status_response();
  EXPECT_FALSE(manager.handle_stream_message(response));
  EXPECT_EQ(h.surface->labels.back().second, "Not connected");
}

}  // namespace
}  // namespace wm::tray
