/*
 * Checks that address parsing takes a text whole or refuses it, and that routes and their changes
 * print in one exact form.
 */
#include "network-manager/route/route.h"

#include <gtest/gtest.h>

namespace wm::nm {
namespace {

TEST(IpAddress, ParsesOnlyWholeAddressTexts) {
  const struct {
    // A std::string of explicit length keeps the embedded NUL of the 13-character case, so parse
    // sees the junk behind it.
    std::string text;
    std::optional<std::string> shown;  // none: refused
    // fe80::/10 fixes only the first ten bits, so febf::1 is still inside it and fec0::1 is just
    // past its end.
    bool link_local = false;
  } cases[] = {
      {"10.1.0.0", "10.1.0.0"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"fe80::8", "fe80::8", true},
      {"febf::1", "febf::1", true},
      {"fec0::1", "fec0::1"},
      {"", std::nullopt},
      {" 10.1.0.0", std::nullopt},
      {"10.1.0.0/16", std::nullopt},
      {std::string("10.1.0.0\0junk", 13), std::nullopt},
      {"10.1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = IpAddress::parse(c.text);
    // Fatal on a mismatch, because the lines below dereference c.shown, which is empty for a text
    // that should be refused.
    ASSERT_EQ(parsed.has_value(), c.shown.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->to_string(), *c.shown);
    EXPECT_EQ(parsed->is_ipv6_link_local(), c.link_local) << c.text;
  }
}

TEST(Route, TextForm) {
  const Route route{*IpAddress::parse("10.1.0.0"), 16, IpAddress::parse("192.168.1.1"), {}};
  EXPECT_EQ(
      route.text(),
      "Route { destination: 10.1.0.0, prefix: 16, gateway: Some(192.168.1.1), ifindex: None }");
  EXPECT_EQ(
      (RouteChange{RouteChange::Kind::kDelete, Route{*IpAddress::parse("::"), 0, {}, 3}}).text(),
      "Delete(Route { destination: ::, prefix: 0, gateway: None, ifindex: Some(3) })");
}

}  // namespace
}  // namespace wm::nm
