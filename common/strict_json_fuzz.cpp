// libFuzzer target: any input must give a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = wm::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value) {
    wm::json::Fields f(*value, "Fuzz", {"a", "b"});
    (void)f.string("a");
    (void)f.optional_u32("b");
    (void)f.finish();
  }
  return 0;
}
