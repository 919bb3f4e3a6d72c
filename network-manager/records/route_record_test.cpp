/*
 * Checks the JSON text of stored routes and requests in both directions. Written text is compared
 * character by character with raw strings, then read back and compared with the input. Reading
 * runs through tables of texts with either an expected value or an exact error message. Most
 * messages carry a column, so changing a text in a table can move the number that goes with it.
 */
#include "network-manager/records/route_record.h"

#include <gtest/gtest.h>

namespace {

using wm::nm::AddRouteRequest;
using wm::nm::IpAddress;
using wm::nm::Route;

// Dereferences without a check, so the literals passed must be valid addresses.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// The first route lacks an ifindex and the second a gateway, so null is seen in both places. The
// text must have no blanks between tokens.
TEST(RouteRecord, TableIsWrittenCompactlyInFieldOrder) {
  const std::vector<Route> routes = {
      {ip("10.1.0.0"), 16, ip("192.168.1.1"), std::nullopt},
      {ip("2001:db8::"), 32, std::nullopt, 7u},
  };
  const auto text = wm::nm::write_route_table(routes);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"destination":"10.1.0.0","prefix":16,"gateway":"192.168.1.1","ifindex":null},)"
            R"({"destination":"2001:db8::","prefix":32,"gateway":null,"ifindex":7}])");
  EXPECT_EQ(*wm::nm::read_route_table(*text), routes);
  EXPECT_EQ(*wm::nm::write_route_table({}), "[]");
  EXPECT_EQ(wm::nm::read_route_table(" [ ] ")->size(), 0u);
}

// Metric and hops are members a reader of the four skips; the four stay first and unchanged.
TEST(RouteRecord, MetricAndHopsFollowTheFourMembers) {
  Route metric{ip("0.0.0.0"), 0, ip("10.0.0.1"), 2u};
  metric.metric = 600;
  Route multipath{ip("10.2.0.0"), 16, ip("10.0.0.1"), 2u};
  // Metric 0 is a real metric and must be written; having none would drop the member.
  multipath.metric = 0;
  // 1 and 256 are the ends of the accepted weights; 256 shows that the weight is not cut to a
  // byte.
  multipath.nexthops = {{ip("10.0.0.1"), 2u, 1}, {std::nullopt, 3u, 256}};
  const auto text = wm::nm::write_route_table({metric, multipath});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"destination":"0.0.0.0","prefix":0,"gateway":"10.0.0.1","ifindex":2,)"
                   R"("metric":600},)"
                   R"({"destination":"10.2.0.0","prefix":16,"gateway":"10.0.0.1","ifindex":2,)"
                   R"("metric":0,"nexthops":[{"gateway":"10.0.0.1","ifindex":2,"weight":1},)"
                   R"({"gateway":null,"ifindex":3,"weight":256}]}])");
  const auto back = wm::nm::read_route_table(*text);
  ASSERT_TRUE(back) << back.error().message();
  // ASSERT, because the lines below index both elements.
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], metric);
  // Metric and hops are compared by themselves as well, so the test does not depend on what
  // Route's == covers.
  EXPECT_EQ((*back)[0].metric, 600u);
  EXPECT_EQ((*back)[1], multipath);
  EXPECT_EQ((*back)[1].nexthops, multipath.nexthops);

  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Columns count from 1 and name the last character of a number: in the -1 row the digit stands
  // at 49. A map in place of a list is reported at its opening brace, a missing field at the
  // closing brace of its object. The weight range error has no position.
  const std::vector<Case> cases = {
      {R"([{"destination":"10.0.0.0","prefix":8,"metric":null,"nexthops":null}])", ""},
      {R"([{"destination":"10.0.0.0","prefix":8,"metric":-1}])",
       "invalid value: integer `-1`, expected u32 at line 1 column 49"},
      {R"([{"destination":"10.0.0.0","prefix":8,"nexthops":{}}])",
       "invalid type: map, expected a sequence at line 1 column 50"},
      {R"([{"destination":"10.0.0.0","prefix":8,"nexthops":[{"gateway":null}]}])",
       "missing field `weight` at line 1 column 66"},
      {R"([{"destination":"10.0.0.0","prefix":8,"nexthops":[{"weight":0}]}])",
       "invalid next hop weight 0"},
  };
  for (const auto& c : cases) {
    const auto got = wm::nm::read_route_table(c.text);
    EXPECT_EQ(got ? "" : got.error().message(), c.error) << c.text;
  }
}

TEST(RouteRecord, TableReading) {
  struct Case {
    std::string text;
    std::optional<std::vector<Route>> routes;
    std::string error;
  };
  // The object form takes its members in another order and skips the unknown "x"; the array form
  // needs its four values. 4294967296 is 2^32, one above the largest u32. A repeated key is an
  // error, so neither of the two values wins.
  const std::vector<Case> cases = {
      {R"([{"prefix":8,"destination":"10.0.0.0","x":{}}])", {{{ip("10.0.0.0"), 8, {}, {}}}}, ""},
      {R"([["10.0.0.0",8,null,3]])", {{{ip("10.0.0.0"), 8, {}, 3u}}}, ""},
      {R"([{"destination":"10.0.0.0","prefix":300}])",
       {},
       "invalid value: integer `300`, expected u8 at line 1 column 39"},
      {R"([{"destination":"10.0.0.0","destination":"10.0.0.1","prefix":8}])",
       {},
       "duplicate key `destination` at line 1 column 40"},
      {R"([{"prefix":8}])", {}, "missing field `destination` at line 1 column 13"},
      {R"([{"destination":"10.0.0.x","prefix":8}])",
       {},
       "invalid IP address syntax at line 1 column 26"},
      {R"([{"destination":"10.0.0.0","prefix":8,"ifindex":4294967296}])",
       {},
       "invalid value: integer `4294967296`, expected u32 at line 1 column 58"},
      {R"([["10.0.0.0",8,null]])",
       {},
       "invalid length 3, expected struct RouteRecord with 4 elements at line 1 column 20"},
      {"",
       {},
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"{}", {}, "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto got = wm::nm::read_route_table(c.text);
    if (c.routes) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.routes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(AddRouteRequestJson, WriteAndRead) {
  // The empty gateway must stay "" and not turn into null, and the quotes in caller_id must be
  // escaped in the text and restored on reading.
  const AddRouteRequest request{"10.1.0.0", 16, "eth0", "", "caller \"1\""};
  const auto text = wm::nm::write_add_route_request(request);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"destination":"10.1.0.0","netmask":16,"device":"eth0","gateway":"",)"
                   R"("caller_id":"caller \"1\""})");
  EXPECT_EQ(*wm::nm::read_add_route_request(*text), request);
}

TEST(AddRouteRequestJson, Reading) {
  const AddRouteRequest expected{"10.1.0.0", 16, "eth0", "10.0.0.1", "c"};
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `expected`
  };
  // 256 and -1 lie just outside u8, and the string "16" is not converted to a number. Arrays of
  // four and of six values fail alike, while an object may carry extra members.
  const std::vector<Case> cases = {
      {R"({"caller_id":"c","gateway":"10.0.0.1","device":"eth0","netmask":16,)"
       R"("destination":"10.1.0.0","extra":[1]})",
       ""},
      {R"(["10.1.0.0",16,"eth0","10.0.0.1","c"])", ""},
      {R"({"destination":"10.1.0.0","netmask":16,"device":"eth0","gateway":"10.0.0.1"})",
       "missing field `caller_id` at line 1 column 76"},
      {R"({"destination":"10.1.0.0","netmask":256,"device":"eth0","gateway":"","caller_id":""})",
       "invalid value: integer `256`, expected u8 at line 1 column 39"},
      {R"({"destination":"10.1.0.0","netmask":-1,"device":"eth0","gateway":"","caller_id":""})",
       "invalid value: integer `-1`, expected u8 at line 1 column 38"},
      {R"({"destination":"10.1.0.0","netmask":"16","device":"eth0","gateway":"","caller_id":""})",
       R"(invalid type: string "16", expected u8 at line 1 column 40)"},
      {R"(["10.1.0.0",16,"eth0","10.0.0.1"])",
       "invalid length 4, expected struct AddRouteRequest with 5 elements at line 1 column 33"},
      {R"(["10.1.0.0",16,"eth0","10.0.0.1","c","d"])",
       "invalid length 6, expected struct AddRouteRequest with 5 elements at line 1 column 41"},
      {R"("x")", R"(invalid type: string "x", expected struct AddRouteRequest at line 1 column 3)"},
  };
  for (const auto& c : cases) {
    // The explicit string_view picks the overload that parses text; the other one takes a parsed
    // json::Value.
    const auto got = wm::nm::read_add_route_request(std::string_view(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, expected) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
