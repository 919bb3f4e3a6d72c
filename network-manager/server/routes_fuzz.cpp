// Destination CIDRs and interface names come from any caller of the Routes service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "network-manager/server/routes.h"

// Feeds arbitrary bytes to the CIDR splitter and the trimmer and aborts when a result breaks a
// rule. An accepted destination must be followed by a slash in the input; trimmed text must lie
// inside the input and stay the same when trimmed again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cidr = wm::nm::split_destination_cidr(text)) {
    if (cidr->destination.size() >= text.size() || text[cidr->destination.size()] != '/') {
      std::abort();
    }
  }
  const std::string_view trimmed = wm::trim_white_space(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size() ||
      wm::trim_white_space(trimmed) != trimmed) {
    std::abort();
  }
  return 0;
}
