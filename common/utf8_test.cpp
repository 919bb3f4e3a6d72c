#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace wm {
namespace {

TEST(TrimWhiteSpaceTest, UnicodeWhiteSpaceOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      // Zero-width space and byte-order mark are not White_Space.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      // Invalid bytes stop the trim; an overlong space is not a space.
      {" \xff ", "\xff"},
      {" \xe3\x80 ", "\xe3\x80"},
      {" \xc0\xa0x\xe0\x80\xa0 ", "\xc0\xa0x\xe0\x80\xa0"},
      {" \u3000 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(DecodeUtf8LossyTest, ReplacesEachMaximalInvalidPart) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut-off sequence: one mark
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace wm
