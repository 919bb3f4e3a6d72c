// The real tools runner against the stand-in tools; runs only inside the private network
// namespace that tests/nsrun.sh makes, where it adds a veth with an IPv4 default route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/temp_folder.h"
#include "network-manager/os/settings/os_settings.h"
#include "network-manager/route/netns_test_env.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

namespace fs = std::filesystem;
using netns_test::run;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// child_search_path puts this folder first, so its tools win over system tools of the same name.
const std::string kToolFolder = WM_STANDIN_TOOL_FOLDER;

class OsSettingsNsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run("ip link add wmos0 type veth peer name wmos1 && ip link set wmos0 up && "
        "ip link set wmos1 up && ip addr add 10.77.0.2/24 dev wmos0 && "
        "ip route add default via 10.77.0.1 dev wmos0");
  }

  void SetUp() override {
    ::setenv("WM_SCUTIL_STANDIN_DIR", store_.c_str(), 1);
    // The filter keeps records of other targets, such as the runner's time-outs, out of logs_. The
    // sink holds `this`, so TearDown has to remove it before the fixture is destroyed.
    plugin::set_test_log_sink([this](const plugin::LogRecord& record) {
      if (record.target == kOsSettingsLogTarget) logs_.push_back(record.text);
    });
  }
  void TearDown() override {
    plugin::set_test_log_sink({});
    ::unsetenv("WM_SCUTIL_STANDIN_DIR");
  }

  std::vector<std::string> received() const {
    return test_support::read_lines(store_ / "commands.log");
  }
  static std::string dns() { return run("'" + kToolFolder + "/scutil' --dns"); }

  test_support::TempFolder temp_{"wm-os-settings"};
  // Must stay below temp_: members are initialised in declaration order, and this one takes its
  // path from temp_.
  fs::path store_ = temp_.path();
  std::vector<std::string> logs_;
};

TEST_F(OsSettingsNsTest, EnableThenDisable) {
  OsSettings settings(child_search_path(kToolFolder));
  EXPECT_EQ(settings.get_default_network_interface(), "wmos0");
  EXPECT_THAT(dns(), Not(HasSubstr("AAAA records")));

  ASSERT_TRUE(settings.enable_ipv6_resolution());
  const Ipv6Fix fix;
  EXPECT_THAT(received(),
              ElementsAre("d.init", "d.add Addresses * " + fix.address, "d.add InterfaceName wmos0",
                          "d.add Router " + fix.router, "set State:/Network/Service/wmos0/IPv6"));
  EXPECT_THAT(dns(), HasSubstr("AAAA records"));
  EXPECT_THAT(logs_,
              ElementsAre("retrieved default interface: wmos0", "Command executed successfully"));

  // Already served: only the test runs.
  ASSERT_TRUE(settings.enable_ipv6_resolution());
  // The --dns check is passed as an argument and adds nothing to commands.log, so the count stays
  // at the first call's five lines.
  EXPECT_EQ(received().size(), 5u);

  ASSERT_TRUE(settings.disable_ipv6_resolution());
  auto lines = received();
  // The log grows through the whole test: the first 5 lines belong to enable, and these 3 bring it
  // to 8, the offset used further down.
  EXPECT_THAT(std::vector(lines.begin() + 5, lines.end()),
              ElementsAre("d.init", "show State:/Network/Service/wmos0/IPv6",
                          "remove State:/Network/Service/wmos0/IPv6"));
  EXPECT_THAT(dns(), Not(HasSubstr("AAAA records")));
  EXPECT_EQ(logs_.back(), "Command to disable ipv6 resolution executed successfully");

  // Nothing of ours left: the show finds no key and nothing is removed.
  ASSERT_TRUE(settings.disable_ipv6_resolution());
  lines = received();
  EXPECT_THAT(std::vector(lines.begin() + 8, lines.end()),
              ElementsAre("d.init", "show State:/Network/Service/wmos0/IPv6"));
}

TEST_F(OsSettingsNsTest, MissingToolFailsToExecute) {
  OsSettings settings(std::string("/nonexistent:/usr/bin:/bin"));
  // sh and grep can be found here but scutil cannot. The failed check does not end the call; the
  // error comes from starting scutil to publish. Disable likewise passes over its failed show and
  // fails at the remove.
  const auto enabled = settings.enable_ipv6_resolution();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(), "Failed to execute command.");
  const auto disabled = settings.disable_ipv6_resolution();
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "Failed to execute command.");
}

TEST_F(OsSettingsNsTest, FailingToolDidNotSucceed) {
  // A store folder under a plain file cannot be written, so the stand-in's set fails.
  std::ofstream(store_ / "file") << "x";
  ::setenv("WM_SCUTIL_STANDIN_DIR", (store_ / "file" / "store").c_str(), 1);
  // Built after the setenv because the runner copies the environment when it is constructed; a
  // later change would not reach the tools.
  OsSettings settings(child_search_path(kToolFolder));
  const auto enabled = settings.enable_ipv6_resolution();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(), "Command did not succeed.");
  ASSERT_FALSE(logs_.empty());
  EXPECT_THAT(logs_.back(), HasSubstr("Error executing scutil command: scutil: "));
}

}  // namespace
}  // namespace wm::nm
