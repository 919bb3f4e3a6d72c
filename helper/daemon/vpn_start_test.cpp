/*
 * Feeds fips_active_in hand-written provider lists and checks that it accepts one only when an
 * active fips block comes last.
 */
#include "helper/daemon/vpn_start.h"

#include <gtest/gtest.h>

namespace wm::helper {
namespace {

TEST(FipsTest, ProviderListMustEndWithActiveFips) {
  const std::string base =
      "Providers:\n  base\n    name: OpenSSL Base Provider\n    version: 3.0.16\n"
      "    status: active\n";
  // The closing line feed counts as part of the block: the case that cuts off just this one
  // character expects a refusal.
  const std::string fips =
      "  fips\n    name: OpenSSL FIPS Provider\n    version: 3.0.16\n    status: active\n";
  struct {
    std::string name, text;
    bool usable;
  } cases[] = {
      {"fips last", base + fips, true},
      {"fips then another provider", fips + base, false},
      {"fips inactive", base + "  fips\n    name: x\n    version: y\n    status: inactive\n",
       false},
      {"no fips", base, false},
      {"fips without a final line feed", base + fips.substr(0, fips.size() - 1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fips_active_in(c.text), c.usable) << c.name;
}

}  // namespace
}  // namespace wm::helper
