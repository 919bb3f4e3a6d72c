#include "network-manager/statemachine/plugin_fsm_context.h"

#include <string_view>

namespace wm::nm {

size_t IpAddressHash::operator()(const IpAddress& address) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(address.data()), address.size());
  // The family keeps 1.2.3.4 apart from the IPv6 address that starts with the same bytes.
  return std::hash<std::string_view>{}(bytes) ^ static_cast<size_t>(address.family());
}

}  // namespace wm::nm
