/*
 * Builds, parses and prints IP addresses, cuts them to a prefix, and gives routes and route
 * changes their text form. Both families share one 16-byte array in network byte order. IPv4 fills
 * the first four bytes and the rest stay zero, which equality relies on because it compares all
 * sixteen; parse and network_part build their results through v4() and v6() and so keep to this.
 */
#include "network-manager/route/route.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/text_form.h"

namespace wm::nm {

IpAddress IpAddress::v4(const std::array<uint8_t, 4>& bytes) {
  IpAddress a;
  a.family_ = Family::kV4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& bytes) {
  IpAddress a;
  a.family_ = Family::kV6;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton would stop at an embedded NUL and take the prefix for the whole text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<uint8_t, 16> buf{};
  if (::inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return v4({buf[0], buf[1], buf[2], buf[3]});
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), out, sizeof out);
  return out;
}

IpAddress network_part(const IpAddress& a, uint8_t prefix) {
  if (prefix > a.max_prefix()) return a;
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), a.data(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const int bits = static_cast<int>(prefix) - static_cast<int>(i) * 8;
    if (bits <= 0) {
      bytes[i] = 0;
    } else if (bits < 8) {
      bytes[i] &= static_cast<uint8_t>(0xff << (8 - bits));
    }
  }
  return a.is_v4() ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}) : IpAddress::v6(bytes);
}

// The metric and the next hops are not printed, so unequal routes can have the same text.
std::string Route::text() const {
  return StructText("Route")
      .field("destination", destination.to_string())
      .field("prefix", std::to_string(prefix))
      .field("gateway", optional_text(gateway, [](const IpAddress& a) { return a.to_string(); }))
      .field("ifindex", optional_text(ifindex, [](uint32_t i) { return std::to_string(i); }))
      .finish();
}

std::string RouteChange::text() const {
  if (kind == Kind::kLost) return "Lost";
  const char* name = kind == Kind::kAdd ? "Add" : kind == Kind::kDelete ? "Delete" : "Change";
  return std::string(name) + "(" + route.text() + ")";
}

}  // namespace wm::nm
