// libFuzzer target: any frame must decode or be refused, and what decodes must encode back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/xpc/dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = wm::xpc::decode_frame(bytes);
  if (frame && wm::xpc::encode_frame(*frame) != bytes) std::abort();
  return 0;
}
