#include "window-shell/scope.h"

#include <regex>

#include "common/text_form.h"

namespace wm::shell {

bool link_in_scope(std::string_view scope, std::string_view link) {
  try {
    // std::regex over bytes: \w is [A-Za-z0-9_] and a non-ASCII letter does not count.
    std::regex re(scope.begin(), scope.end(), std::regex::ECMAScript);
    auto flags = std::regex_constants::match_continuous;
    if (link.size() > kScopeTestedPrefix) {
      // The cut is not the link's end: a match found before it holds for the whole link.
      link = link.substr(0, kScopeTestedPrefix);
      flags |= std::regex_constants::match_not_eol | std::regex_constants::match_not_eow;
    }
    return std::regex_search(link.begin(), link.end(), re, flags);
  } catch (const std::regex_error&) {
    return false;
  }
}

std::string link_text(std::string_view link) { return cut_text(link, kLinkTextBound); }

bool in_app_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  auto rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> page_address(std::string_view page) {
  std::string origin(kAppOrigin);
  if (page.empty()) return origin + "/index.html";
  if (page.front() == '#' || page.front() == '?') return origin + "/index.html" + std::string(page);
  if (page.find("://") != std::string_view::npos || page.starts_with("//")) {
    if (in_app_origin(page)) return std::string(page);
    return std::nullopt;
  }
  // A colon before any slash is another scheme ("javascript:", "data:").
  auto colon = page.find(':');
  if (colon != std::string_view::npos && colon < page.find('/')) return std::nullopt;
  if (page.front() == '/') return origin + std::string(page);
  return origin + "/" + std::string(page);
}

std::optional<std::string> locale_from_env(const std::function<const char*(const char*)>& get_env) {
  std::string value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = get_env(name);
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  for (char& c : value) {
    if (c == '_') c = '-';
  }
  return value;
}

}  // namespace wm::shell
