// libFuzzer target: an expiry always reads as a finite number, and the validation file's reader
// either names a configuration in the validation file's folder, refuses, or finds no expiry line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "helper/daemon/config_vetting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!std::isfinite(wm::helper::parse_expiry(text))) std::abort();
  try {
    auto path = wm::helper::config_path_from_validation(text, "/run/shell/validation.txt", 1e9);
    if (path && path->rfind("/run/shell/", 0) != 0) std::abort();
    if (path && path->find('/', 11) != std::string::npos) std::abort();
  } catch (const std::out_of_range&) {
  }
  return 0;
}
