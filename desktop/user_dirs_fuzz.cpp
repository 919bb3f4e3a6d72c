// The user-dirs file names the desktop that support archives are written to: any text names
// an absolute folder without a trailing separator, or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto desktop = wm::desktop::desktop_from_user_dirs(text, "/home/u");
  if (!desktop) return 0;
  if (!desktop->starts_with('/')) std::abort();
  if (desktop->size() > 1 && desktop->ends_with('/')) std::abort();
  return 0;
}
