/*
 * Looks up one uninstaller text by going from the resource folder to the locale file to the key,
 * and turns a failure at any of these steps into a log line and a fixed word, so the caller has a
 * string to show either way.
 */
#include "uninstaller/translation.h"

#include "desktop/locale_texts.h"
#include "uninstaller/log.h"

namespace wm::uninstaller {

namespace {

constexpr std::string_view kError = "ERROR";

// Logs under the localization target and hands back kError, so a failing step can end in one
// return.
std::string failed(const std::string& line) {
  log_line(Level::kError, kLocalizationTarget, line);
  return std::string(kError);
}

}  // namespace

std::string get_translation(const Host& host, std::string_view key) {
  auto folder = host.resource_folder();
  if (!folder) {
    return failed("[ERROR] Failed to resolve locale resource directory: " +
                  folder.error().message());
  }
  std::string locale = host.locale().value_or("en-US");
  auto file = *folder / std::string(kLocaleFolder) / std::string(desktop::locale_file_for(locale));
  auto texts = desktop::read_group(file, kTextGroup);
  if (!texts) return failed("[ERROR] Failed to load translations: " + texts.error().message());
  auto it = texts->find(key);
  if (it == texts->end()) return failed("[ERROR] Missing translation for key: " + std::string(key));
  return it->second;
}

}  // namespace wm::uninstaller
