/*
 * Drives OsSettings with a scripted command runner, so no real scutil, route or shell is started,
 * and checks what it asked for. A table row holds the replies of the tools, the call to make and
 * the expected calls, error and logs. FakeRunner plays the replies and appends starts, writes and
 * waits to one list, which makes the interleaving of two running tools visible. The fixture
 * gathers log records through a test sink during the same run. Two further tests cover the error
 * chain and the parsing of the interface name.
 */
#include "network-manager/os/settings/os_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

using ::testing::ElementsAreArray;

// How one started scutil behaves.
struct FakeScutil {
  bool starts = true;
  // Counts from 0. The write counter never equals -1, so -1 lets the writes through.
  int failing_write = -1;  // index of the write that fails
  // False makes finish() itself return an error. That differs from success = false, where the wait
  // works and the exit reports the failure.
  bool finishes = true;
  bool success = true;
  std::string output;
};

// A command that can be run and waited for; nullopt: it cannot be run.
using FakeExit = std::optional<CommandExit>;

FakeExit exits(bool success, std::string output = {}) {
  return CommandExit{success, std::move(output)};
}

FakeScutil scutil_ok(std::string output = {}) { return {true, -1, true, true, std::move(output)}; }
FakeScutil scutil_missing() { return {false, -1, true, true, {}}; }
FakeScutil scutil_write_fails(int index) { return {true, index, true, true, {}}; }
FakeScutil scutil_wait_fails() { return {true, -1, false, true, {}}; }
FakeScutil scutil_fails(std::string error_output) {
  return {true, -1, true, false, std::move(error_output)};
}

// Plays the tools from a script and writes down every call in order.
class FakeRunner final : public CommandRunner {
 public:
  // Not consumed: run_piped() gives the same reply however often it is called.
  FakeExit dns;
  // Needs at least one entry before a lookup, because start() reads the front without a check.
  std::deque<FakeExit> routes;  // one per lookup; the last one repeats
  std::deque<FakeScutil> scutils;
  // Shared by the runner and the processes it hands out. Writes are logged as "> text" and waits
  // as "finish", without the process name, so the order tells whose they are.
  std::vector<std::string> calls;

  // The call is logged before the outcome is chosen, so a start that fails is in the list too. sh
  // takes its reply from routes, anything else from scutils.
  Result<std::unique_ptr<RunningCommand>> start(const Command& command, Capture capture) override {
    calls.push_back(describe(command) + (capture == Capture::kStderr ? " [stderr]" : " [stdout]"));
    if (command.program == "sh") {
      FakeExit route = routes.front();
      // With one entry, both lookups of a disable see the same interface. With en1 and en0 queued,
      // the first lookup gets en1 and the second, like later ones, en0.
      if (routes.size() > 1) routes.pop_front();
      if (!route) return fail("No such file or directory (os error 2)");
      return std::make_unique<Running>(this,
                                       FakeScutil{true, -1, true, route->success, route->output});
    }
    // scutil must get its commands through write(), so a plain start has no arguments. "scutil
    // --dns" goes through run_piped() instead.
    EXPECT_EQ(command, (Command{"scutil", {}}));
    EXPECT_FALSE(scutils.empty()) << "unexpected scutil start";
    // EXPECT_FALSE records the failure and carries on, so this return keeps front() from being
    // called on an empty deque.
    if (scutils.empty()) return fail("unexpected");
    FakeScutil scutil = scutils.front();
    scutils.pop_front();
    if (!scutil.starts) return fail("No such file or directory (os error 2)");
    return std::make_unique<Running>(this, scutil);
  }

  Result<CommandExit> run_piped(const Command& first, const Command& second) override {
    calls.push_back(describe(first) + " | " + describe(second));
    if (!dns) return fail("No such file or directory (os error 2)");
    return *dns;
  }

 private:
  // Reports into its runner's call list through a plain pointer, so the runner must outlive it.
  class Running final : public RunningCommand {
   public:
    Running(FakeRunner* runner, FakeScutil behaviour) : runner_(runner), b_(behaviour) {}
    Result<> write(std::string_view text) override {
      runner_->calls.push_back("> " + std::string(text));
      // The text is logged first, so a failing write is still listed. With failing_write = 1,
      // "d.init" passes as write 0 and the next line fails.
      if (writes_++ == b_.failing_write) return fail("Broken pipe (os error 32)");
      return {};
    }
    Result<CommandExit> finish() override {
      runner_->calls.push_back("finish");
      if (!b_.finishes) return fail("No child processes (os error 10)");
      return CommandExit{b_.success, b_.output};
    }

   private:
    FakeRunner* runner_;
    FakeScutil b_;
    int writes_ = 0;
  };

  // Joins with single spaces and adds no quotes, so argument boundaries are lost; expected strings
  // must be written the same way.
  static std::string describe(const Command& command) {
    std::string text = command.program;
    for (const auto& arg : command.args) text += " " + arg;
    return text;
  }
};

// The router matters twice: enabling writes it, and disabling removes the key when the shown
// router matches it. A shown fd00:1:2:3:: leads to a removal, fe80::1 does not.
const Ipv6Fix kFix{.address = "fd00:1:2:3::10", .router = "fd00:1:2:3::"};
const std::string kRouteLookup = "sh -c route -n get 0.0.0.0 | grep interface [stdout]";
const std::string kDnsTest = "scutil --dns | grep AAAA records";
const std::string kShowWithRouter =
    "<dictionary> {\n  Addresses : <array> {\n    0 : fd00:1:2:3::10\n  }\n"
    "  Router : fd00:1:2:3::\n}\n";

// The calls of an enable after the DNS test. scutil is already started when the route lookup runs,
// so the first "finish" belongs to the lookup and the last to scutil. An empty interface gives
// "d.add InterfaceName " and the key State:/Network/Service//IPv6.
std::vector<std::string> fix_lines(const std::string& interface) {
  return {"scutil [stderr]",
          kRouteLookup,
          "finish",
          "> d.init\n",
          "> d.add Addresses * fd00:1:2:3::10\n",
          "> d.add InterfaceName " + interface + "\n",
          "> d.add Router fd00:1:2:3::\n",
          "> set State:/Network/Service/" + interface + "/IPv6\n",
          "finish"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  bool enable;
  FakeExit dns;
  std::deque<FakeExit> routes;
  std::deque<FakeScutil> scutils;
  std::vector<std::string> calls;
  // Compared with the outermost message; the cause below it is checked in a separate test.
  std::string error;  // empty: success
  std::vector<std::string> logs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Both lookups come before the first scutil start. Showing and removing then use two processes:
// the first has its standard output captured for the router, the second its standard error for the
// log.
const std::vector<std::string> kShowAndRemove = {kRouteLookup,
                                                 "finish",
                                                 kRouteLookup,
                                                 "finish",
                                                 "scutil [stdout]",
                                                 "> d.init\n",
                                                 "> show State:/Network/Service/en0/IPv6\n",
                                                 "finish",
                                                 "scutil [stderr]",
                                                 "> remove State:/Network/Service/en0/IPv6\n",
                                                 "finish"};

// The strings and lists used here must be defined earlier in the file so that they are built
// first. An enable goes on when the DNS test fails, cannot run or lacks the AAAA text. A lookup
// that exits with failure logs an error, while a shell that cannot start gives no "finish" and no
// error log; both go on with an empty name. On disable, a show that exits with failure leaves the
// key alone, but a show that could not be started or written to leads to the removal.
const Case kCases[] = {
    {"AlreadyServed",
     true,
     exits(true, "  flags    : Request A records, Request AAAA records\n"),
     {exits(true, "  interface: en0\n")},
     {},
     {kDnsTest},
     "",
     {}},
    {"Enables",
     true,
     exits(false),
     {exits(true, "  interface:  en0 \t\n")},
     {scutil_ok()},
     concat({kDnsTest}, fix_lines("en0")),
     "",
     {"INFO retrieved default interface: en0", "INFO Command executed successfully"}},
    {"EnablesWhenTestCannotRun",
     true,
     std::nullopt,
     {exits(true, "interface: utun3\r\n")},
     {scutil_ok()},
     concat({kDnsTest}, fix_lines("utun3")),
     "",
     {"INFO retrieved default interface: utun3", "INFO Command executed successfully"}},
    {"EnablesWhenGrepLineLacksText",
     true,
     exits(true, "A records\n"),
     {exits(true, "interface: en0")},
     {scutil_ok()},
     concat({kDnsTest}, fix_lines("en0")),
     "",
     {"INFO retrieved default interface: en0", "INFO Command executed successfully"}},
    {"EnableWithoutDefaultRoute",
     true,
     exits(false),
     {exits(false)},
     {scutil_ok()},
     concat({kDnsTest}, fix_lines("")),
     "",
     {"ERROR Failed to get default network interface",
      "INFO retrieved default interface: ", "INFO Command executed successfully"}},
    {"EnableWhenShellMissing",
     true,
     exits(false),
     {std::nullopt},
     {scutil_ok()},
     {kDnsTest, "scutil [stderr]", kRouteLookup, "> d.init\n",
      "> d.add Addresses * fd00:1:2:3::10\n", "> d.add InterfaceName \n",
      "> d.add Router fd00:1:2:3::\n", "> set State:/Network/Service//IPv6\n", "finish"},
     "",
     {"INFO retrieved default interface: ", "INFO Command executed successfully"}},
    {"EnableScutilMissing",
     true,
     std::nullopt,
     {exits(true, "interface: en0")},
     {scutil_missing()},
     {kDnsTest, "scutil [stderr]"},
     "Failed to execute command.",
     {}},
    {"EnableWriteFails",
     true,
     exits(false),
     {exits(true, "interface: en0")},
     {scutil_write_fails(1)},
     {kDnsTest, "scutil [stderr]", kRouteLookup, "finish", "> d.init\n",
      "> d.add Addresses * fd00:1:2:3::10\n"},
     "Failed to execute command.",
     {"INFO retrieved default interface: en0"}},
    {"EnableWaitFails",
     true,
     exits(false),
     {exits(true, "interface: en0")},
     {scutil_wait_fails()},
     concat({kDnsTest}, fix_lines("en0")),
     "Failed to execute command.",
     {"INFO retrieved default interface: en0"}},
    {"EnableScutilFails",
     true,
     exits(false),
     {exits(true, "interface: en0")},
     {scutil_fails("no store\n")},
     concat({kDnsTest}, fix_lines("en0")),
     "Command did not succeed.",
     {"INFO retrieved default interface: en0", "ERROR Error executing scutil command: no store\n"}},

    {"Disables",
     false,
     {},
     {exits(true, "interface: en0")},
     {scutil_ok(kShowWithRouter), scutil_ok()},
     kShowAndRemove,
     "",
     {"INFO Command to disable ipv6 resolution executed successfully"}},
    {"DisableKeepsOtherRouter",
     false,
     {},
     {exits(true, "interface: en0")},
     {scutil_ok("<dictionary> {\n  Router : fe80::1\n}\n")},
     {kRouteLookup, "finish", kRouteLookup, "finish", "scutil [stdout]", "> d.init\n",
      "> show State:/Network/Service/en0/IPv6\n", "finish"},
     "",
     {}},
    {"DisableShowFails",
     false,
     {},
     {exits(true, "interface: en0")},
     {scutil_fails(kShowWithRouter)},
     {kRouteLookup, "finish", kRouteLookup, "finish", "scutil [stdout]", "> d.init\n",
      "> show State:/Network/Service/en0/IPv6\n", "finish"},
     "",
     {}},
    {"DisableRemovesWhenShowCannotRun",
     false,
     {},
     {exits(true, "interface: en0")},
     {scutil_missing(), scutil_ok()},
     {kRouteLookup, "finish", kRouteLookup, "finish", "scutil [stdout]", "scutil [stderr]",
      "> remove State:/Network/Service/en0/IPv6\n", "finish"},
     "",
     {"INFO Command to disable ipv6 resolution executed successfully"}},
    {"DisableRemovesWhenShowWriteFails",
     false,
     {},
     {exits(true, "interface: en0")},
     {scutil_write_fails(0), scutil_ok()},
     {kRouteLookup, "finish", kRouteLookup, "finish", "scutil [stdout]", "> d.init\n",
      "scutil [stderr]", "> remove State:/Network/Service/en0/IPv6\n", "finish"},
     "",
     {"INFO Command to disable ipv6 resolution executed successfully"}},
    {"DisableScutilMissing",
     false,
     {},
     {exits(true, "interface: en0")},
     {scutil_missing(), scutil_missing()},
     {kRouteLookup, "finish", kRouteLookup, "finish", "scutil [stdout]", "scutil [stderr]"},
     "Failed to execute command.",
     {}},
    {"DisableRemoveWriteFails",
     false,
     {},
     {exits(true, "interface: en0")},
     {scutil_ok(kShowWithRouter), scutil_write_fails(0)},
     {kRouteLookup, "finish", kRouteLookup, "finish", "scutil [stdout]", "> d.init\n",
      "> show State:/Network/Service/en0/IPv6\n", "finish", "scutil [stderr]",
      "> remove State:/Network/Service/en0/IPv6\n"},
     "Failed to execute command.",
     {}},
    {"DisableRemoveWaitFails",
     false,
     {},
     {exits(true, "interface: en0")},
     {scutil_ok(kShowWithRouter), scutil_wait_fails()},
     kShowAndRemove,
     "Failed to execute command.",
     {}},
    {"DisableRemoveFails",
     false,
     {},
     {exits(true, "interface: en0")},
     {scutil_ok(kShowWithRouter), scutil_fails("No such key")},
     kShowAndRemove,
     "Command did not succeed.",
     {"ERROR Error executing scutil command: No such key"}},
    // The first lookup names the key that is removed, the second the key that is shown.
    {"DisableLookupsDisagree",
     false,
     {},
     {exits(true, "interface: en1"), exits(true, "interface: en0")},
     {scutil_ok(kShowWithRouter), scutil_ok()},
     {kRouteLookup, "finish", kRouteLookup, "finish", "scutil [stdout]", "> d.init\n",
      "> show State:/Network/Service/en0/IPv6\n", "finish", "scutil [stderr]",
      "> remove State:/Network/Service/en1/IPv6\n", "finish"},
     "",
     {"INFO Command to disable ipv6 resolution executed successfully"}},
    {"DisableWithoutDefaultRoute",
     false,
     {},
     {exits(false)},
     {scutil_ok(kShowWithRouter), scutil_ok()},
     {kRouteLookup, "finish", kRouteLookup, "finish", "scutil [stdout]", "> d.init\n",
      "> show State:/Network/Service//IPv6\n", "finish", "scutil [stderr]",
      "> remove State:/Network/Service//IPv6\n", "finish"},
     "",
     {"ERROR Failed to get default network interface",
      "ERROR Failed to get default network interface",
      "INFO Command to disable ipv6 resolution executed successfully"}},
};

class OsSettingsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    plugin::set_test_log_sink([this](const plugin::LogRecord& record) {
      // Records of other targets are dropped, so they cannot disturb the exact list compared at
      // the end.
      if (record.target != kOsSettingsLogTarget) return;
      EXPECT_EQ(record.field, "message");
      const char* level = record.level == plugin::Level::kError  ? "ERROR"
                          : record.level == plugin::Level::kInfo ? "INFO"
                                                                 : "OTHER";
      logs_.push_back(std::string(level) + " " + record.text);
    });
  }
  // Takes out the lambda, which holds `this`, before the fixture is destroyed.
  void TearDown() override { plugin::set_test_log_sink({}); }

  std::vector<std::string> logs_;
};

TEST_P(OsSettingsTest, RunsTheToolsInOrder) {
  const Case& c = GetParam();
  auto runner = std::make_unique<FakeRunner>();
  // Taken before the move. Moving a unique_ptr leaves the object where it is, so the reference
  // stays valid as long as settings keeps the runner.
  FakeRunner& fake = *runner;
  fake.dns = c.dns;
  fake.routes = c.routes;
  fake.scutils = c.scutils;
  OsSettings settings(std::move(runner), kFix);

  const Result<> result =
      c.enable ? settings.enable_ipv6_resolution() : settings.disable_ipv6_resolution();

  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error().full();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_THAT(fake.calls, ElementsAreArray(c.calls));
  EXPECT_THAT(logs_, ElementsAreArray(c.logs));
  EXPECT_TRUE(fake.scutils.empty()) << "scutil started fewer times than scripted";
}

INSTANTIATE_TEST_SUITE_P(Cases, OsSettingsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OsSettingsErrorTest, CommandFailedKeepsTheIoErrorAsCause) {
  auto runner = std::make_unique<FakeRunner>();
  runner->dns = std::nullopt;
  // Not reached: scutil is started before the lookup, and that start fails here.
  runner->routes = {exits(true, "interface: en0")};
  runner->scutils = {scutil_missing()};
  OsSettings settings(std::move(runner));
  const auto result = settings.enable_ipv6_resolution();
  ASSERT_FALSE(result);
  // The outer message comes first and the runner's error after it, so wrapping an error must keep
  // the original text.
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{"Failed to execute command.",
                                      "No such file or directory (os error 2)"}));
}

// The name is the piece between the first and the second colon with blanks trimmed: "interface:
// a:b" splits into "interface", " a" and "b" and gives a. Without a colon there is no second piece
// and the result is empty.
TEST(DefaultInterfaceTest, SecondColonPieceTrimmed) {
  const struct {
    std::string output;
    std::string interface;
  } cases[] = {
      {"  interface: en0\n", "en0"},
      {"interface:\xE2\x80\x83utun3\xC2\xA0\n", "utun3"},  // Unicode blanks around it
      {"interface: a:b\n", "a"},
      {"no colon here\n", ""},
      {"interface: e\xFFn0\n", "e\xEF\xBF\xBDn0"},  // invalid byte replaced
  };
  for (const auto& c : cases) {
    auto runner = std::make_unique<FakeRunner>();
    runner->routes = {exits(true, c.output)};
    OsSettings settings(std::move(runner));
    EXPECT_EQ(settings.get_default_network_interface(), c.interface) << c.output;
  }
}

}  // namespace
}  // namespace wm::nm
