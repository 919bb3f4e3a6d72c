// Locale files lie beside the programs as data anyone may edit: any text gives a group of texts
// or an error, never a crash, and a system locale only ever picks a plain file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/locale_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view group : {"Tray", "Uninstaller"}) {
    (void)wm::desktop::parse_group(text, group);
  }
  const std::string_view file = wm::desktop::locale_file_for(text);
  if (file.find('/') != std::string_view::npos || !file.ends_with(".json")) std::abort();
  return 0;
}
