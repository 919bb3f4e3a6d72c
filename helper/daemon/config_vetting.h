#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace wm::helper {

// The most bytes read of each file the shell hands over.
inline constexpr size_t kValidationFileLimit = 65536;
inline constexpr size_t kConfigFileLimit = 10485760;
inline constexpr size_t kNamedFileLimit = 10485760;
inline constexpr size_t kPasswordFileLimit = 262144;

// Who may have written the files the shell hands over, and the clock the expiry is read against.
struct VettingSettings {
  uid_t shell_uid = 0;
  std::function<double()> now;
  static VettingSettings builtin();
};

// Why a file the shell handed over was not read.
enum class ShellFileError { kSymbolicLink, kMissing, kTooLarge, kNotTrusted, kUnreadable };

// Reads a file the shell wrote, without following a link: it must be a regular file of the
// shell's account, writable by no one else, in a folder no one else can write, at most max bytes.
tl::expected<std::string, ShellFileError> read_shell_file(const std::string& path, uid_t owner,
                                                          size_t max);

bool isSymbolicLink(const std::string& path);

// Seconds since 1970 as the validation file writes them: blanks, a sign, digits, a fraction and
// an exponent; anything else (also inf, nan and hexadecimal) reads as 0, which has expired.
double parse_expiry(std::string_view text);

// The configuration path a validation file's text names, if it has not expired at now and the
// configuration lies in the validation file's folder. Throws std::out_of_range when the text has
// no expiry line.
std::optional<std::string> config_path_from_validation(const std::string& text,
                                                       const std::string& validation_path,
                                                       double now);

// Throws std::out_of_range when the file has no expiry line.
std::optional<std::string> getValidConfigFilePath(const std::string& validation_path,
                                                  const VettingSettings& settings);

bool inLineFileStart(const std::string& line);
bool inLineFileEnd(const std::string& line);
bool validPath(const std::string& line, const std::string& user);

// The words of a configuration line as the VPN process reads them (quotes, backslash escapes, a
// comment at the start of a word); none when it refuses the line.
std::optional<std::vector<std::string>> ovpn_words(std::string_view line);

struct ConfigUtils {
  static bool invalidPullFilterRegex(const std::string& line);
  // true: rejected.
  static bool invalidFlagsInConfig(const std::vector<std::string>& lines, const std::string& user);
};

// Vets the configuration and returns the text the VPN process is given: every file named by a
// path directive inlined as a block, read from the descriptor whose owner was checked. A rejected
// configuration's error says why; that reason is also logged.
Result<std::string> vet_config(const std::vector<std::string>& lines, const std::string& user);

std::vector<std::string> split_lines(const std::string& text);

// The directives the vetting lets through, lower case.
const std::vector<std::string>& allowed_directives();

}  // namespace wm::helper
