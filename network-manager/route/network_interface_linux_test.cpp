/*
 * Checks the system lookups against what the ip command reports, in a network namespace that has
 * the interfaces lo, rt0, rt2 and rt9. ip_interface builds the expected value from ip's JSON, so
 * the first test compares whole interfaces, address order included. The second covers the filtered
 * lookups and the main interface.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network-manager/route/netns_test_env.h"
#include "network-manager/route/network_interface.h"

namespace wm::nm {
namespace {

using netns_test::ifindex;
using netns_test::ip;
using netns_test::run_json;

// The interface as `ip -j addr show` describes it.
NetworkInterface ip_interface(const std::string& name) {
  // at(0) throws on the empty array that run_json gives for no output.
  const auto entry = run_json("ip -j addr show dev " + name).at(0);
  NetworkInterface n;
  n.name = n.friendly_name = name;
  n.index = entry["ifindex"];
  for (const auto& a : entry["addr_info"]) n.ips.push_back(ip(a["local"]));
  if (entry.contains("address")) {
    const std::string mac = entry["address"];
    // Each byte takes three characters with its colon: in a 17-character address the sixth starts
    // at 15, and 15 + 2 <= 17 still holds.
    for (size_t i = 0; i < 6 && i * 3 + 2 <= mac.size(); ++i) {
      n.mac[i] = static_cast<uint8_t>(std::stoi(mac.substr(i * 3, 2), nullptr, 16));
    }
  }
  return n;
}

TEST(SystemInterfaces, MatchWhatTheKernelReports) {
  for (const char* name : {"lo", "rt0", "rt2", "rt9"}) {
    SCOPED_TRACE(name);
    auto found = find_interface(name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, ip_interface(name));
  }
  EXPECT_EQ(find_interface("rt0 "), std::nullopt);
  EXPECT_EQ(find_interface("rt0")->ips.at(0), ip("10.0.0.2"));
  EXPECT_EQ(find_interface("lo")->mac, (std::array<uint8_t, 6>{}));
}

TEST(SystemInterfaces, Lookups) {
  std::vector<std::string> with_ips;
  for (const auto& n : get_all_interfaces_with_ips()) with_ips.push_back(n.name);
  EXPECT_NE(std::find(with_ips.begin(), with_ips.end(), "rt0"), with_ips.end());
  // rt9 has no address: found by name above, left out here.
  EXPECT_EQ(std::find(with_ips.begin(), with_ips.end(), "rt9"), with_ips.end());
  EXPECT_EQ(get_first_loopback_interface()->name, "lo");

  auto main = find_main_interface();
  ASSERT_TRUE(main.has_value()) << main.error().full();
  ASSERT_TRUE(main->has_value());
  EXPECT_EQ((*main)->index, ifindex("rt0"));
}

}  // namespace
}  // namespace wm::nm
