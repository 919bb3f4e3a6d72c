// libFuzzer target: any bytes from a netlink socket give changes, answers or nothing, never a
// crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "network-manager/route/route_message_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The socket reader hands over an aligned buffer.
  std::vector<uint32_t> buf((size + 3) / 4);
  if (size != 0) std::memcpy(buf.data(), data, size);
  (void)wm::nm::rtnl::parse_route_changes(buf.data(), size);
  (void)wm::nm::rtnl::parse_view_changes(buf.data(), size);
  wm::nm::rtnl::BatchAnswers answers(0, 64, 0);
  answers.take(buf.data(), size);
  return 0;
}
