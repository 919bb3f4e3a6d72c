// Broker message bodies come from any application on the broker: any bytes give a request or an
// error, never a crash, and a request read becomes a contract message as it was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network-manager/broker/route_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto add = wm::nm::read_add_route_request_wrapper(text)) {
    const auto request = wm::nm::to_contract(*add);
    if (request.destination_cidr() != add->destination_cidr ||
        request.interface_name() != add->interface_name || request.gateway() != add->gateway ||
        request.caller_id() != add->caller_id.value_or("")) {
      std::abort();
    }
  }
  if (auto del = wm::nm::read_delete_route_request_wrapper(text)) {
    const auto request = wm::nm::to_contract(*del);
    if (request.destination_cidr() != del->destination_cidr ||
        request.interface_name() != del->interface_name ||
        request.caller_id() != del->caller_id.value_or("")) {
      std::abort();
    }
  }
  return 0;
}
