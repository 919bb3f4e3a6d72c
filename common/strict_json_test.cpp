/*
 * Runs the parser and the record reader together on one small record, comparing either the value
 * or the full error text with its position. Further tests cover the nesting limit and the writer.
 */
#include "common/strict_json.h"

#include <gtest/gtest.h>

namespace {

using wm::json::Fields;
using wm::json::Value;

struct Pair {
  std::string name;
  uint8_t size = 0;
  std::optional<std::string> note;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// Shows the intended order of calls: parse, ask for every field, then check finish before using
// the record, because fields that failed hold only default values.
wm::Result<Pair> read_pair(std::string_view text) {
  auto value = wm::json::parse(text);
  if (!value) return wm::fail(value.error());
  Fields f(*value, "Pair", {"name", "size", "note"});
  // Braces evaluate their arguments from left to right, so the fields are read in the listed order
  // and the first wrong value is predictable.
  Pair pair{f.string("name"), f.u8("size"), f.optional_string("note")};
  if (auto done = f.finish(); !done) return wm::fail(done.error());
  return pair;
}

TEST(StrictJson, Records) {
  struct Case {
    std::string text;
    std::optional<Pair> value;
    std::string error;
  };
  // Columns point at the last character of a scalar: in {"name":"a","size":256} the number fills
  // columns 20 to 22, so the error says 22. Missing fields and wrong array lengths point at the
  // closing bracket.
  const std::vector<Case> cases = {
      {R"({"name":"a","size":3})", Pair{"a", 3, {}}, ""},
      {R"( {"size":0, "note":null, "x":[1,{"y":2}], "name":""} )", Pair{"", 0, {}}, ""},
      {R"(["a",255,"n"])", Pair{"a", 255, "n"}, ""},
      {R"(["a",1,null])", Pair{"a", 1, {}}, ""},
      {"{\"name\":\"a\",\n\"name\":\"b\",\"size\":1}",
       {},
       "duplicate key `name` at line 2 column 6"},
      {R"({"name":"a"})", {}, "missing field `size` at line 1 column 12"},
      {R"({"name":"a","size":256})",
       {},
       "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {R"({"name":"a","size":-1})",
       {},
       "invalid value: integer `-1`, expected u8 at line 1 column 21"},
      {R"({"name":"a","size":"3"})",
       {},
       R"(invalid type: string "3", expected u8 at line 1 column 22)"},
      {R"({"name":1.5,"size":1})",
       {},
       "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {R"({"size":"x"})", {}, R"(invalid type: string "x", expected u8 at line 1 column 11)"},
      {R"(["a",1])",
       {},
       "invalid length 2, expected struct Pair with 3 elements at line 1 column 7"},
      {R"(["a",1,null,4])",
       {},
       "invalid length 4, expected struct Pair with 3 elements at line 1 column 14"},
      {"7", {}, "invalid type: integer `7`, expected struct Pair at line 1 column 1"},
      {"",
       {},
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {R"({"name":"a","size":1} x)",
       {},
       "syntax error while parsing value - invalid literal; expected end of input at line 1 column "
       "23"},
  };
  for (const auto& c : cases) {
    const auto got = read_pair(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(StrictJson, DeepNestingIsRefused) {
  // Far deeper than the limit of 128, so the parse must stop at the 129th bracket instead of
  // following the input down.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto got = wm::json::parse(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "recursion limit exceeded at line 1 column 129");
  // 100 levels are within the limit and must still parse.
  EXPECT_TRUE(wm::json::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(StrictJson, WriteIsCompactAndRefusesBadText) {
  nlohmann::ordered_json j;
  // Inserted before "a" to show that the output keeps insertion order instead of sorting.
  j["b"] = "x\"y";
  j["a"] = nullptr;
  EXPECT_EQ(*wm::json::write(j), R"({"b":"x\"y","a":null})");
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_FALSE(wm::json::write(nlohmann::ordered_json(std::string("\xff"))));
}

}  // namespace
