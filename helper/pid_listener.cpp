/*
 * Finds out which processes listen on a TCP port by running lsof and reading its text.
 * getNonOvpnPidsOnPortCount asks getPidsFromLsof for the rows, which passes lsof's output to
 * getPids, and then counts rows, not distinct processes, whose pid differs from the given one.
 */
#include "helper/pid_listener.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <charconv>
#include <memory>

#include "helper/helper_log.h"
#include "helper/process.h"
#include "helper/tool_commands.h"

namespace wm::helper {

uint64_t PidListener::getNonOvpnPidsOnPortCount(int32_t ovpn_pid, int32_t ovpn_mgmt_port) {
  auto rows = getPidsFromLsof(ovpn_mgmt_port);
  // The largest count, not 0, so that a failed parse cannot read as a port nobody else holds.
  if (!rows) return UINT64_MAX;
  uint64_t count = 0;
  for (const auto& row : *rows) {
    if (row.pid != ovpn_pid) ++count;
  }
  return count;
}

std::optional<std::vector<ProcessEntry>> PidListener::getPidsFromLsof(int32_t port) {
  // lsof matches the port at either end of a connection, so established rows come along and
  // getPids has to filter them. -n and -P keep addresses and ports numeric.
  auto out = run_capture({tools::LSOF, "-nP", fmt::format("-i4TCP:{}", port)});
  if (!out) return std::vector<ProcessEntry>{};
  return getPids(*out);
}

std::optional<std::vector<ProcessEntry>> PidListener::getPids(const std::string& lsof_output) {
  std::vector<ProcessEntry> entries;
  size_t start = 0;
  while (start <= lsof_output.size()) {
    size_t end = lsof_output.find('\n', start);
    if (end == std::string::npos) end = lsof_output.size();
    std::string line = lsof_output.substr(start, end - start);
    start = end + 1;
    hlog("{}", line);
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(
            R"([^\s]+?\s+?(\d+)\s+?([^\s]+?)(\s+?[^\s]+?){6}\s+?\(LISTEN\))"),
        0, parse_error, status));
    if (U_FAILURE(status)) {
      hlog("Regex failed with error: {}", u_errorName(status));
      return std::nullopt;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    while (U_SUCCESS(status) && matcher->find(status)) {
      std::string pid_text, user;
      matcher->group(1, status).toUTF8String(pid_text);
      matcher->group(2, status).toUTF8String(user);
      ProcessEntry entry;
      // \d also takes other scripts' digits; those and overlong numbers read as 0.
      std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), entry.pid);
      entry.user = std::move(user);
      entries.push_back(std::move(entry));
    }
    if (end == lsof_output.size()) break;
  }
  return entries;
}

}  // namespace wm::helper
