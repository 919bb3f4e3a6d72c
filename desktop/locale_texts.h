#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// The locale files the desktop programs read their own texts from at run time: which file a
// system locale picks, and one group of texts ("Tray", "Uninstaller") out of a file.
namespace wm::desktop {

// Where the locale files lie below the tray's base folder.
inline constexpr std::string_view kLocaleDataFolder =
    "node_modules/@vosk/zarn-tessel-unified-client-localization/dist/locales";

// The file name for a system locale: an exact, case-sensitive match of a five-character code
// of the table ("pt-BR" reads "pt_BR.json"); anything else reads "en.json". Only ever a name.
std::string_view locale_file_for(std::string_view locale);

using TextGroup = std::map<std::string, std::string, std::less<>>;

// Reads the object member `group` of a locale file's text: it must be there exactly once and
// hold only strings; within it a key given twice keeps its last value. Other members are
// skipped whatever they hold.
Result<TextGroup> parse_group(std::string_view text, std::string_view group);

// The same, for a file; a read failure names the path and the system's reason.
Result<TextGroup> read_group(const std::filesystem::path& file, std::string_view group);

// What a lookup returns when no file could be used.
inline constexpr std::string_view kTranslationError = "ERROR";

// One text looked up afresh (nothing is cached): the file `locale` picks (none counts as
// "en-US") in `locale_folder`, its `group`, the text of `key` or "" without it. Without a usable
// file the reason goes to `errors` as one line and the result is "ERROR".
std::string translate(const std::filesystem::path& locale_folder,
                      const std::optional<std::string>& locale, std::string_view group,
                      std::string_view key, std::ostream& errors);

}  // namespace wm::desktop
