#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wm::shell {

// Links the open-link facility accepts: mail-to, telephone and web links, matched from the
// start. \w is ASCII only here.
inline constexpr std::string_view kDefaultLinkScope =
    "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";

// How much of a link the scope is tested on: a scope pattern tests the scheme and the first
// characters after it, and the matcher recurses once per character it reads.
inline constexpr size_t kScopeTestedPrefix = 1024;

// True when the link matches the scope's regular expression (ECMAScript syntax) from its start,
// tested on its first kScopeTestedPrefix bytes; "$" and "\b" never match where a longer link is
// cut. A scope that does not compile accepts nothing.
bool link_in_scope(std::string_view scope, std::string_view link);

// How much of a link log lines and messages repeat.
inline constexpr size_t kLinkTextBound = 4096;
// A link as log lines and messages repeat it: its start, with "...[N more bytes]" when cut.
std::string link_text(std::string_view link);

// The origin the embedded page is served from.
inline constexpr std::string_view kAppScheme = "wm";
inline constexpr std::string_view kAppOrigin = "wm://localhost";

// True when a URI belongs to the app's own origin (scheme and host exactly, then a path).
bool in_app_origin(std::string_view uri);

// The address a window's page setting loads: "index.html" or "#/route" or "/x.html" under the
// app's origin; none for anything that names another origin.
std::optional<std::string> page_address(std::string_view page);

// The system locale as a language tag: the first set of LC_ALL, LC_MESSAGES, LANG, without
// codeset or modifier, "_" as "-" ("de_DE.UTF-8" gives "de-DE"); none for "C" and "POSIX".
std::optional<std::string> locale_from_env(const std::function<const char*(const char*)>& get_env);

}  // namespace wm::shell
