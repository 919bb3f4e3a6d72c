/*
 * Decides whether a VPN configuration may be used and rewrites an accepted one so that it names no
 * files. getValidConfigFilePath takes the configuration's path from a validation file after checks
 * on owner, expiry and folder. vet_config takes the configuration's lines and holds two readings
 * against each other, the ICU patterns and ovpn_words, which splits as the VPN process does; where
 * they differ on a block's bounds it refuses. Files named by path directives are checked, read
 * once and inlined, and names_a_file reads the finished text again. The compiled patterns are
 * state that the calls share.
 */
#include "helper/daemon/config_vetting.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/checked_open.h"
#include "common/unique_fd.h"
#include "helper/constants.h"
#include "helper/helper_log.h"
#include "helper/process.h"

namespace wm::helper {
namespace {

// auth-user-pass is not among these, so a configuration that brings its own block of that name is
// refused; such a block appears in the result only when inline_block writes it.
constexpr std::array<const char*, 3> kInlineTags = {"ca", "cert", "key"};
constexpr std::array<const char*, 4> kPathDirectives = {"ca", "cert", "key", "auth-user-pass"};
// The size has to match the list: too small does not compile, and too large leaves null pointers
// that fill would read through. Names go into the patterns unescaped, so they may hold no
// character with a special meaning in a regular expression; a hyphen outside brackets has none.
constexpr std::array<const char*, 38> kAllowed = {"client",
                                                  "dev",
                                                  "proto",
                                                  "remote",
                                                  "remote-random-hostname",
                                                  "resolv-retry",
                                                  "ifconfig-ipv6",
                                                  "route-ipv6",
                                                  "nobind",
                                                  "persist-key",
                                                  "persist-tun",
                                                  "remote-cert-tls",
                                                  "cipher",
                                                  "verb",
                                                  "ca",
                                                  "reneg-sec",
                                                  "cert",
                                                  "key",
                                                  "auth-nocache",
                                                  "auth-retry",
                                                  "auth-user-pass",
                                                  "connect-retry",
                                                  "tun-mtu",
                                                  "tun-mtu-extra",
                                                  "static-challenge",
                                                  "inactive",
                                                  "route",
                                                  "pull-filter",
                                                  "dhcp-option",
                                                  "pull",
                                                  "ping",
                                                  "ping-restart",
                                                  "connect-retry-max",
                                                  "keepalive",
                                                  "server-poll-timeout",
                                                  "dev-type",
                                                  "rcvbuf",
                                                  "verify-x509-name"};

// The VPN process reads a configuration line in pieces of at most this many bytes, its line feed
// included; a block's lines in smaller ones. A later piece would be read as a line of its own.
constexpr size_t kOvpnConfigRead = 262143;
// With the line feed counted, a block line may hold 131070 bytes.
constexpr size_t kOvpnInlineRead = 131071;

// Puts the entry in place of each %@: (-*%@|<%@>) with ca gives (-*ca|<ca>). Reading p[1] stays
// within the string, since a % is followed at least by the closing NUL.
std::string fill(const char* pattern, const char* entry) {
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == '@') {
      out += entry;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// A pattern that fails to compile becomes null, and matches then says no. For an allowed directive
// that means refusal; for a path directive check_path would miss the line, which names_a_file
// still looks for in the result.
std::unique_ptr<icu::RegexPattern> compile(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(text), UREGEX_CASE_INSENSITIVE, parse_error, status));
  if (U_FAILURE(status)) {
    hlog("Regex failed with error: {}", u_errorName(status));
    return nullptr;
  }
  return pattern;
}

int count_matches(const icu::RegexPattern* pattern, const std::string& line) {
  if (pattern == nullptr) return 0;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
  // The matcher refers to the text instead of copying it, so text is declared first and outlives
  // it.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  int count = 0;
  while (U_SUCCESS(status) && matcher->find(status)) ++count;
  return count;
}

bool matches(const icu::RegexPattern* pattern, const std::string& line) {
  if (pattern == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  return U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
}

// Compiled once: a configuration of many lines tries every pattern on each.
struct Patterns {
  std::vector<std::unique_ptr<icu::RegexPattern>> start, end, path, allowed;
  std::unique_ptr<icu::RegexPattern> pull_filter;

  Patterns() {
    for (const char* tag : kInlineTags) {
      // Trailing text is let through here, while ovpn_block_tag wants the tag as the only word.
      // vet_config uses that difference: <ca> x matches this but opens no block there, and is
      // refused.
      start.push_back(compile(fill(R"(^\s*[']*(<%@>)[']*(\s*.*$|$))", tag)));
      end.push_back(compile(fill(R"(^\s*[']*(</%@>)[']*(\s+.*$|$))", tag)));
    }
    for (const char* tag : kPathDirectives) {
      path.push_back(compile(fill(R"(^\s*["']*(-*%@)["']*(\s+.*$|$))", tag)));
    }
    for (const char* entry : kAllowed) {
      allowed.push_back(compile(fill(R"(^\s*["']*(-*%@|<%@>)["']*(\s+.*$|$))", entry)));
    }
    // The lookaheads refuse echo as a word of its own, after a quote or at the end of the line.
    // pull-filter ignore route gives one match; pull-filter accept "echo" gives none, and neither
    // does a bare pull-filter, for want of an argument.
    pull_filter = compile(
        R"(^(?!.*\s+echo\s+)(?!.*\s*["']\s*echo\s*)(?!.*\s*echo$)\s*["']*(-*pull-filter)["']*\s+.*$)");
  }
};

const Patterns& patterns() {
  // C++ initialises a local static once even when threads race, and matching leaves a compiled
  // pattern unchanged, since each call makes its own matcher.
  static const Patterns instance;
  return instance;
}

// Logs why the configuration is refused, as the daemon always has, and hands the reason back.
tl::unexpected<Error> refuse(std::string reason) {
  hlog("{}", reason);
  return fail(std::move(reason));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_left_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// The words of a line split at every blank the VPN process sees (its isspace: space, tab, CR,
// LF, FF, VT) and at NUL, and at the other Unicode spaces too, so no directive hides behind one.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
  icu::UnicodeString word;
  auto flush = [&] {
    if (word.isEmpty()) return;
    std::string utf8;
    word.toUTF8String(utf8);
    out.push_back(std::move(utf8));
    word.remove();
  };
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    // The range is tested before narrowing: U+0120 cut to eight bits would look like a space.
    bool ascii_blank = c < 0x80 && (c == 0 || is_space(static_cast<char>(c)));
    if (ascii_blank || u_charType(c) == U_SPACE_SEPARATOR) {
      flush();
    } else {
      word.append(c);
    }
    i += U16_LENGTH(c);
  }
  flush();
  return out;
}

std::optional<std::string> owner_name(uid_t uid) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(pw.pw_name);
}

std::string without_line_feeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

// A file a path directive names, opened once: its owner is checked on the descriptor it is then
// read from, so the inlined text is the checked file's.
struct NamedFile {
  std::string directive;
  std::string content;
};

// kNoPath also covers a path directive without an argument: a bare auth-user-pass is kept as it
// came.
enum class PathCheck { kNoPath, kValid };

// Whether the line names a file, and that file may be read; the error says why not.
Result<PathCheck> check_path(const std::string& line, const std::string& user, NamedFile* named) {
  auto w = words(line);
  const auto& p = patterns();
  for (size_t i = 0; i < kPathDirectives.size(); ++i) {
    if (w.empty() || !matches(p.path[i].get(), w[0]) || w.size() < 2) continue;
    // words splits at blanks even within quotes, so "/tmp/a b" yields /tmp/a. That is the file
    // checked and inlined, and the VPN process never gets to read the path in another way.
    std::string path = w[1];
    std::erase(path, '"');
    std::erase(path, '\'');
    // Nobody at the console resolves to root, whose files are exactly what must not be sent.
    if (without_line_feeds(user) == "root") {
      return refuse("Nobody is logged in: files named in the config are refused");
    }
    // Checked before it is opened for reading: a terminal, FIFO or device is never opened.
    auto file = open_checked_regular(path);
    if (!file) {
      if (file.error() == CheckedOpenError::kSymbolicLink) {
        return refuse("Symbolic link paths are not allowed");
      }
      return refuse("Path in config file is invalid.");
    }
    auto owner = owner_name(file->st.st_uid);
    if (!owner) return refuse("Couldn't get owner of path");
    hlog("Retrieved owner of path");
    if (*owner != without_line_feeds(user)) {
      return refuse("Logged in user does not match owner of file specified in config");
    }
    // A line within a block is kept as it is, so its file is checked but not read.
    if (named == nullptr) return PathCheck::kValid;
    if (static_cast<size_t>(file->st.st_size) > kNamedFileLimit) {
      return refuse(fmt::format("File named in config is not a regular file within {} bytes: {}",
                                kNamedFileLimit, path));
    }
    auto content = read_to_end(file->fd.get(), kNamedFileLimit);
    if (!content || content->size() > kNamedFileLimit) {
      return refuse("Path in config file is invalid.");
    }
    named->directive = kPathDirectives[i];
    named->content = std::move(*content);
    return PathCheck::kValid;
  }
  return PathCheck::kNoPath;
}

// The named file as a block the VPN process reads whole: none of its lines may end the block
// early or be read in two pieces.
Result<std::string> inline_block(const NamedFile& named) {
  const std::string close = "</" + named.directive + ">";
  for (const auto& line : split_lines(named.content)) {
    // A line of the file that began with, say, </ca> would end the block, and the lines after it
    // would be read as directives.
    if (line.size() + 1 > kOvpnInlineRead || trim_left_space(line).starts_with(close)) {
      return refuse(fmt::format("File named by {} cannot be inlined", named.directive));
    }
  }
  std::string out = "<" + named.directive + ">\n" + named.content;
  // The end tag has to begin a line of its own. It gets no line feed here, as keep adds one.
  if (!named.content.empty() && named.content.back() != '\n') out += '\n';
  return out + close;
}

// The tag of the block the VPN process opens at this line, if it opens one: a line of one word
// "<tag>" (after its "--").
std::optional<std::string> ovpn_block_tag(std::string_view line) {
  auto w = ovpn_words(line);
  if (!w || w->size() != 1) return std::nullopt;
  std::string_view word = (*w)[0];
  if (word.starts_with("--")) word.remove_prefix(2);
  // <> passes with an empty tag, which vet_config then refuses, as it does any tag but ca, cert
  // and key.
  if (word.size() < 2 || word.front() != '<' || word.back() != '>') return std::nullopt;
  return std::string(word.substr(1, word.size() - 2));
}

// Whether the text, read as the VPN process reads it, still has a path directive with a path.
bool names_a_file(const std::string& text) {
  // Uses neither the patterns nor check_path, so a path they missed can still be found. Text in a
  // block is skipped up to its end tag; an unclosed block would hide everything after it, so
  // vet_config rules that out first.
  std::string close_tag;
  for (const auto& line : split_lines(text)) {
    if (!close_tag.empty()) {
      if (trim_left_space(line).starts_with(close_tag)) close_tag.clear();
      continue;
    }
    if (auto tag = ovpn_block_tag(line)) {
      close_tag = "</" + *tag + ">";
      continue;
    }
    auto w = ovpn_words(line);
    if (!w || w->size() < 2) continue;
    std::string_view first = (*w)[0];
    if (first.starts_with("--")) first.remove_prefix(2);
    for (const char* directive : kPathDirectives) {
      if (first == directive) return true;
    }
  }
  return false;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

VettingSettings VettingSettings::builtin() { return {0, now_seconds}; }

// Returns at least one element: an empty text gives one empty line, and a text ending in a line
// feed gives an empty last line. config_path_from_validation relies on this when it takes
// lines[0]. A CR stays in its line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Checks run from the opened file outwards: its owner and mode, its folder, then whether the
// folder's entry is still that file. Only then do size and content count, so kTooLarge is told
// only of a file that passed the rest.
tl::expected<std::string, ShellFileError> read_shell_file(const std::string& path, uid_t owner,
                                                          size_t max) {
  auto file = open_checked_regular(path);
  if (!file) {
    switch (file.error()) {
      case CheckedOpenError::kSymbolicLink:
        return tl::unexpected(ShellFileError::kSymbolicLink);
      case CheckedOpenError::kMissing:
        return tl::unexpected(ShellFileError::kMissing);
      case CheckedOpenError::kUnreadable:
        return tl::unexpected(ShellFileError::kUnreadable);
      default:
        hlog("Not a regular file: {}", path);
        return tl::unexpected(ShellFileError::kNotTrusted);
    }
  }
  const struct stat& st = file->st;
  if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    hlog("Not a file of the shell's account: {}", path);
    return tl::unexpected(ShellFileError::kNotTrusted);
  }
  // The folder is checked by its descriptor, opened relative to nothing the caller can swap.
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat dst {};
  // Whoever can write to the folder can replace the file in it, so the folder is held to the same
  // mode rule; root may own it as well as owner. A sticky 1777 folder is refused too.
  if (!dir || fstat(dir.get(), &dst) != 0 || (dst.st_uid != 0 && dst.st_uid != owner) ||
      (dst.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    hlog("Folder of {} is writable by others", path);
    return tl::unexpected(ShellFileError::kNotTrusted);
  }
  // The link check above holds for the last component; the folder must hold the same file.
  struct stat again {};
  // Device and inode together identify a file. A path ending in a slash leaves an empty name, for
  // which fstatat fails.
  if (fstatat(dir.get(), path.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), &again,
              AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    return tl::unexpected(ShellFileError::kNotTrusted);
  }
  if (static_cast<size_t>(st.st_size) > max) return tl::unexpected(ShellFileError::kTooLarge);
  auto out = read_to_end(file->fd.get(), max);
  if (!out) return tl::unexpected(ShellFileError::kUnreadable);
  // It grew after the size was read.
  if (out->size() > max) return tl::unexpected(ShellFileError::kTooLarge);
  return std::move(*out);
}

// A path that cannot be examined, such as a missing one, also gives false, and links in the
// folders above are followed.
bool isSymbolicLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Reads the longest leading decimal number and ignores what follows: 12.5x gives 12.5. Without
// digits the result is 0, the start of 1970, so an unreadable expiry has long passed. Scanning
// first keeps out forms strtod would take, such as inf and 0x10, both read as 0 here.
double parse_expiry(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return 0;
  // An exponent counts only when digits follow it; "1e" reads as 1.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    size_t exp_start = j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j > exp_start) i = j;
  }
  std::string number(text.substr(start, i - start));
  double value = std::strtod(number.c_str(), nullptr);
  // 1e999 overflows to infinity, an expiry that would never come; it becomes 0.
  return std::isfinite(value) ? value : 0;
}

// Refusals come back as nullopt, but a file without a second line makes
// config_path_from_validation throw out_of_range, which passes through to the caller.
std::optional<std::string> getValidConfigFilePath(const std::string& validation_path,
                                                  const VettingSettings& settings) {
  hlog("getValidConfigFilePath({})", validation_path);
  if (isSymbolicLink(validation_path)) return std::nullopt;
  hlog("Read validation file");
  auto text = read_shell_file(validation_path, settings.shell_uid, kValidationFileLimit);
  if (!text) {
    hlog("Read validation file error");
    hlog("Erroring reading validation: {} {}", validation_path, static_cast<int>(text.error()));
    return std::nullopt;
  }
  hlog("Readed validation file");
  return config_path_from_validation(*text, validation_path, settings.now());
}

std::optional<std::string> config_path_from_validation(const std::string& text,
                                                       const std::string& validation_path,
                                                       double now) {
  auto lines = split_lines(text);
  hlog("validationArray");
  const std::string& config_path = lines[0];
  if (isSymbolicLink(config_path)) return std::nullopt;
  // The start reports a file without its expiry line as an error of its own.
  if (lines.size() < 2) throw std::out_of_range("the validation file has no expiry line");
  double expiry = parse_expiry(lines[1]);
  hlog("Check expiry");
  // The expiry moment itself still counts: with 100 in the file, 100.0 passes and 100.5 does not.
  if (now > expiry) return std::nullopt;
  hlog("Check path of OpenVPN configuration file matches validation file");
  auto folder = [](const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
  };
  // Compared as text, so /a/./c is refused for /a/v although both lie in /a.
  if (folder(validation_path) != folder(config_path)) return std::nullopt;
  return config_path;
}

const std::vector<std::string>& allowed_directives() {
  static const std::vector<std::string> list(kAllowed.begin(), kAllowed.end());
  return list;
}

bool inLineFileStart(const std::string& line) {
  for (const auto& p : patterns().start) {
    if (matches(p.get(), line)) return true;
  }
  return false;
}

bool inLineFileEnd(const std::string& line) {
  for (const auto& p : patterns().end) {
    if (matches(p.get(), line)) return true;
  }
  return false;
}

// True means no objection: for a line that names no file, check_path returns a value too.
bool validPath(const std::string& line, const std::string& user) {
  return check_path(line, user, nullptr).has_value();
}

std::optional<std::vector<std::string>> ovpn_words(std::string_view line) {
  // A NUL ends the line for the VPN process.
  line = line.substr(0, line.find('\0'));
  enum { kInitial, kQuoted, kUnquoted, kSingleQuoted } state = kInitial;
  std::vector<std::string> out;
  std::string word;
  bool backslash = false;
  // One step past the end feeds a NUL, which counts as white space and so finishes a last unquoted
  // word.
  for (size_t i = 0; i <= line.size(); ++i) {
    char in = i < line.size() ? line[i] : '\0';
    bool space = in == '\0' || is_space(in);
    char put = 0;
    bool done = false;
    if (!backslash && in == '\\' && state != kSingleQuoted) {
      backslash = true;
      continue;
    }
    if (state == kInitial) {
      if (!space) {
        // Only at the start of a word: a#b is one word, while a #b gives just a.
        if (in == ';' || in == '#') break;
        if (!backslash && in == '"') {
          state = kQuoted;
        } else if (!backslash && in == '\'') {
          state = kSingleQuoted;
        } else {
          put = in;
          state = kUnquoted;
        }
      }
    } else if (state == kUnquoted) {
      if (!backslash && space) {
        done = true;
      } else {
        put = in;
      }
    } else if (state == kQuoted) {
      // A closing quote ends the word with no blank after it, so "ca"/x is two words here but one
      // in words. Empty quotes give an empty word.
      if (!backslash && in == '"') {
        done = true;
      } else {
        put = in;
      }
    } else if (in == '\'') {
      done = true;
    } else {
      put = in;
    }
    if (done) {
      out.push_back(std::move(word));
      word.clear();
      state = kInitial;
    }
    if (backslash && put != 0 && !(put == '\\' || put == '"' || is_space(put))) {
      return std::nullopt;
    }
    backslash = false;
    if (put != 0) word += put;
  }
  // A quote left open ends up here, and so does a last word that ends in a lone backslash.
  if (state != kInitial) return std::nullopt;
  return out;
}

bool ConfigUtils::invalidPullFilterRegex(const std::string& line) {
  const auto* pattern = patterns().pull_filter.get();
  // A pattern that did not compile refuses every pull-filter line. Otherwise the pattern is tied
  // to the start of the line, so the count is 0 or 1.
  if (pattern == nullptr) return true;
  int count = count_matches(pattern, line);
  hlog("pull-filter valid matches: {}", count);
  return count == 0;
}

bool ConfigUtils::invalidFlagsInConfig(const std::vector<std::string>& lines,
                                       const std::string& user) {
  return !vet_config(lines, user);
}

// The first refusal ends the whole vetting, so a caller gets the full text or an error, never a
// part.
Result<std::string> vet_config(const std::vector<std::string>& lines, const std::string& user) {
  const auto& p = patterns();
  bool in_block = false;
  // The block as the VPN process reads it: opened by the one word <ca>, <cert> or <key>, closed
  // by a line that begins, after white space, with exactly its end tag.
  std::string close_tag;
  std::string out;
  auto keep = [&out](std::string_view line) {
    out.append(line);
    out += '\n';
  };
  for (const auto& line : lines) {
    std::string_view t = trim_blanks(line);
    if (t.empty()) {
      keep(line);
      continue;
    }
    if (t.size() > static_cast<size_t>(OVPN_CONFIG_LINE_SIZE_LIMIT)) {
      return refuse(
          fmt::format("OVPN directive exceeded the limit {}", OVPN_CONFIG_LINE_SIZE_LIMIT));
    }
    // The test above measures the trimmed line; this one takes the raw line, whose outer blanks
    // could push it past one read. It comes before the comment branch because the tail of a long
    // comment would be read as a line of its own.
    if (line.size() + 1 > (in_block ? kOvpnInlineRead : kOvpnConfigRead)) {
      return refuse("OVPN line exceeded what the VPN process reads at once");
    }
    if (t.front() == '#' || t.front() == ';') {
      keep(line);
      continue;
    }
    NamedFile named;
    auto path = check_path(line, user, in_block ? nullptr : &named);
    if (!path) return fail(std::move(path.error()));
    if (in_block) {
      bool ends = inLineFileEnd(line);
      // In a ca block, </cert> matches only the pattern and </ca>x only the VPN process's rule.
      // Either way the readings differ on where directives resume, so the line is refused.
      if (ends != trim_left_space(line).starts_with(close_tag)) {
        return refuse("Inline block end read differently by the VPN process: rejected");
      }
      if (ends) in_block = false;
      keep(line);
      continue;
    }
    bool starts = inLineFileStart(line);
    auto tag = ovpn_block_tag(line);
    bool ovpn_starts = tag && (*tag == "ca" || *tag == "cert" || *tag == "key");
    // "<ca>" in double quotes opens a block only for ovpn_words, <CA> only for the pattern; both
    // are refused. Past this test, starts implies that tag holds a value, so *tag below is valid.
    if (starts != ovpn_starts || (tag && !ovpn_starts)) {
      return refuse("Inline block start read differently by the VPN process: rejected");
    }
    if (starts) {
      in_block = true;
      close_tag = "</" + *tag + ">";
      keep(line);
      continue;
    }
    bool allowed = false;
    for (size_t i = 0; i < kAllowed.size(); ++i) {
      if (!matches(p.allowed[i].get(), line)) continue;
      if (std::string_view(kAllowed[i]) == "pull-filter") {
        hlog("{} flag detected", kAllowed[i]);
        // The check logs its own count; the reason is for the caller only.
        if (ConfigUtils::invalidPullFilterRegex(line)) {
          return fail("pull-filter is not of a form that keeps echo out");
        }
      }
      allowed = true;
      break;
    }
    if (!allowed) {
      return refuse("No match for allowlisted flag detected in one of the config lines.");
    }
    // ca /x/ca.pem becomes <ca>, the file's lines and </ca>.
    if (*path == PathCheck::kValid) {
      auto block = inline_block(named);
      if (!block) return fail(std::move(block.error()));
      keep(*block);
    } else {
      keep(line);
    }
  }
  // Tested before names_a_file, which would skip everything in an open block; text appended to the
  // result would become part of the block too.
  if (in_block) return refuse("Inline block left open: rejected");
  if (names_a_file(out)) {
    return refuse("A path directive still names a file after inlining: rejected");
  }
  return out;
}

}  // namespace wm::helper
