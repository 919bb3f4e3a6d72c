// Route-owner records come back from the shell's storage: any bytes give a record or an error,
// never a crash, and a record read is written back and read again unchanged. The same holds for
// one route request read alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network-manager/records/route_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = wm::nm::read_route_owner_record(text)) {
    auto written = wm::nm::write_route_owner_record(*record);
    if (!written) std::abort();
    auto again = wm::nm::read_route_owner_record(*written);
    if (!again || *again != *record) std::abort();
  }
  if (auto request = wm::nm::read_add_route_request(text)) {
    auto written = wm::nm::write_add_route_request(*request);
    if (!written) std::abort();
    auto again = wm::nm::read_add_route_request(*written);
    if (!again || *again != *request) std::abort();
  }
  return 0;
}
