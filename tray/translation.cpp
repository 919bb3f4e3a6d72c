/*
 * Looks up one tray text per call: the surface gives the system language, locale_folder gives the
 * place of the files, and a missing surface or folder turns into the error text rather than a
 * failed Result.
 */
#include "tray/translation.h"

#include <ostream>

#include "desktop/locale_texts.h"
#include "tray/identity.h"

namespace wm::tray {

std::optional<std::filesystem::path> locale_folder(const TrayEnv& env) {
  std::filesystem::path base;
  if (auto resources = env.resource_folder()) {
    base = *resources / "_up_";
  } else if (auto working = env.working_folder()) {
    base = *working / "..";
  } else {
    return std::nullopt;
  }
  return base / desktop::kLocaleDataFolder;
}

std::string get_translation(const TrayEnv& env, std::string_view key) {
  auto surface = env.surface();
  // Comes before the folder lookup, so a call made before setup touches neither the disk nor
  // env.errors.
  if (!surface) return std::string(desktop::kTranslationError);
  auto folder = locale_folder(env);
  if (!folder) {
    *env.errors << "Error while creating strings path: no resource or working folder" << std::endl;
    return std::string(desktop::kTranslationError);
  }
  return desktop::translate(*folder, surface->locale(), kTextGroup, key, *env.errors);
}

}  // namespace wm::tray
