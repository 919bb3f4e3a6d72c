// The stored route table comes back from the shell's storage: any bytes give routes or an error,
// never a crash, and routes read are written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network-manager/records/route_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto routes = wm::nm::read_route_table(text);
  if (!routes) return 0;
  auto written = wm::nm::write_route_table(*routes);
  if (!written) std::abort();
  auto again = wm::nm::read_route_table(*written);
  if (!again || *again != *routes) std::abort();
  return 0;
}
