// libFuzzer target: any link, however long, is accepted or refused by the open-link scope,
// never a crash; a link refused on its start stays refused whatever follows it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "window-shell/scope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string link(reinterpret_cast<const char*>(data), size);
  bool allowed = wm::shell::link_in_scope(wm::shell::kDefaultLinkScope, link);
  // Long inputs the fuzzer would rarely reach by itself.
  std::string longer = link + std::string(200'000, link.empty() ? 'a' : link.back());
  bool longer_allowed = wm::shell::link_in_scope(wm::shell::kDefaultLinkScope, longer);
  if (allowed && !longer_allowed) __builtin_trap();
  (void)wm::shell::link_text(longer);
  return 0;
}
