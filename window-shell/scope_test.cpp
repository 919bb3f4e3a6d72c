/*
 * Table-driven tests for the link, origin, page address and locale helpers. Most tests list inputs
 * beside expected results and run them in a loop, with the row's input added to a failure's
 * message. They use non-fatal EXPECT checks, so one failing row does not hide the rows after it.
 * The helpers are called directly and the environment is a map, so no window, browser or real
 * variable is involved.
 */
#include "window-shell/scope.h"

#include <gtest/gtest.h>

#include <map>

namespace wm::shell {
namespace {

TEST(LinkScope, DefaultScopeTakesMailTelephoneAndWebLinksOnly) {
  struct Case {
    const char* link;
    bool allowed;
  };
  for (const Case& c : {
           Case{"mailto:someone@example.com", true},
           Case{"tel:+15551234", false},  // "+" is not a word character
           Case{"tel:15551234", true},
           Case{"http://example.com", true},
           Case{"https://example.com/a?b=c", true},
           Case{"https://ab", true},
           Case{"https://a", false},  // a word character and one more are needed
           Case{"http://", false},
           Case{"https://", false},
           Case{"javascript:alert(1)", false},
           Case{"file:///etc/passwd", false},
           Case{"ftp://example.com", false},
           Case{"HTTPS://example.com", false},
           Case{" https://example.com", false},
           Case{"xhttps://example.com", false},
           Case{"https://-evil.example", false},
           // ASCII word characters only: stricter than a Unicode \w.
           Case{"https://éxample.com", false},
           Case{"mailto:", false},
       }) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(link_in_scope(kDefaultLinkScope, c.link), c.allowed);
  }
}

// Sign-in links can be huge; the matcher once recursed per character and overflowed the stack.
TEST(LinkScope, LongLinksAreDecidedByTheirStart) {
  // About a thousand times kScopeTestedPrefix, so a matcher that read the whole link would show
  // itself here.
  const std::string tail(1'000'000, 'a');
  struct Case {
    std::string scope;
    std::string link;
    bool allowed;
  };
  const std::string at_cut(kScopeTestedPrefix - 8, 'x');
  for (const Case& c : {
           Case{std::string(kDefaultLinkScope), "https://" + tail, true},
           Case{std::string(kDefaultLinkScope), "mailto:" + tail, true},
           Case{std::string(kDefaultLinkScope), "https://a\n" + tail, false},
           Case{std::string(kDefaultLinkScope), "javascript:" + tail, false},
           Case{std::string(kDefaultLinkScope), "https://" + std::string(1'000'000, '-'), false},
           Case{std::string(kDefaultLinkScope), std::string(1'000'000, '\n'), false},
           Case{"^https://.*", "https://" + tail, true},
           Case{"^https://x+$", "https://" + at_cut, true},
           // The cut is not the end: "$" and "\b" do not match there.
           Case{"^https://x+$", "https://" + at_cut + "x", false},
           Case{"^https://x+$", "https://" + at_cut + "x\n", false},
           Case{"^https://x+\\b", "https://" + at_cut + "x", false},
           Case{"^https://x+\\b", "https://" + at_cut, true},
       }) {
    // Only the first 20 bytes and the length are printed, as a failing row would otherwise dump a
    // million characters.
    SCOPED_TRACE(c.scope + " on " + c.link.substr(0, 20) + "... of " +
                 std::to_string(c.link.size()));
    EXPECT_EQ(link_in_scope(c.scope, c.link), c.allowed);
  }
}

TEST(LinkScope, LinkTextIsCutWithTheMarker) {
  EXPECT_EQ(link_text("https://example.com"), "https://example.com");
  EXPECT_EQ(link_text("https://" + std::string(kLinkTextBound, 'a')),
            "https://" + std::string(kLinkTextBound - 8, 'a') + "...[8 more bytes]");
}

TEST(LinkScope, ABrokenScopeAcceptsNothing) {
  // The unclosed groups make std::regex throw, which link_in_scope turns into a refusal.
  EXPECT_FALSE(link_in_scope("^((", "https://example.com"));
  // The pattern has to match at the start but need not reach the end, so "/y" may follow.
  EXPECT_TRUE(link_in_scope("^https://x", "https://x/y"));
}

TEST(AppOrigin, OnlyTheAppsOwnSchemeAndHost) {
  struct Case {
    const char* uri;
    bool inside;
  };
  for (const Case& c : {
           Case{"wm://localhost/index.html", true},
           Case{"wm://localhost", true},
           Case{"wm://localhost/#/route", true},
           Case{"wm://localhost?x", true},
           Case{"wm://localhost.evil.com/", false},
           Case{"wm://localhost@evil/", false},
           Case{"wm://other/index.html", false},
           Case{"http://localhost/", false},
           Case{"file:///tmp/dropped.html", false},
           Case{"about:blank", false},
       }) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(in_app_origin(c.uri), c.inside);
  }
}

// In "data:text/html,hi" the colon at 4 comes before the slash at 9, which marks a scheme.
// "javascript:alert(1)" has no slash at all; find then gives npos, larger than any position, so
// the same comparison refuses it.
TEST(AppOrigin, PageAddressesStayInTheOrigin) {
  struct Case {
    const char* page;
    const char* address;  // nullptr: refused
  };
  for (const Case& c : {
           Case{"index.html", "wm://localhost/index.html"},
           Case{"", "wm://localhost/index.html"},
           Case{"#/ThirdPartyNotices", "wm://localhost/index.html#/ThirdPartyNotices"},
           Case{"/other.html", "wm://localhost/other.html"},
           Case{"wm://localhost/x.html", "wm://localhost/x.html"},
           Case{"https://example.com/", nullptr},
           Case{"//example.com/x", nullptr},
           Case{"javascript:alert(1)", nullptr},
           Case{"data:text/html,hi", nullptr},
       }) {
    SCOPED_TRACE(c.page);
    auto address = page_address(c.page);
    if (c.address == nullptr) {
      EXPECT_FALSE(address);
    } else {
      EXPECT_EQ(address.value_or("(none)"), c.address);
    }
  }
}

TEST(Locale, FromTheEnvironmentInPrecedenceOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> locale;
  };
  // The value is cut at the first dot or at sign before it is compared, so "C.UTF-8" becomes "C"
  // and yields no locale. An empty LC_ALL counts as unset and lets LANG decide.
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"LANG", ""}}, std::nullopt},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, "fr-FR"},
      {{{"LANG", "en_US"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "ja_JP.eucJP"}}, "ja-JP"},
      {{{"LANG", "en_US"}, {"LC_ALL", ""}}, "en-US"},
      {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
      {{{"LANG", "de"}}, "de"},
  };
  for (const auto& c : cases) {
    // The pointer handed out belongs to the row's map, which outlives the call.
    auto locale = locale_from_env([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(locale, c.locale) << (c.env.count("LANG") ? c.env.at("LANG") : "(no LANG)");
  }
}

}  // namespace
}  // namespace wm::shell
