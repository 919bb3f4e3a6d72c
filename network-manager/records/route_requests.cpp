/*
 * Builds the text form of the add and delete route requests, field by field in declaration order.
 * Each string is cut before it is quoted, so the quotes close around the shortened value, and
 * std::to_string prints the uint8_t prefix length as digits.
 */
#include "network-manager/records/route_requests.h"

#include "common/text_form.h"

namespace wm::nm {

std::string AddRouteRequest::text() const {
  return StructText("AddRouteRequest")
      .field("destination", quoted(cut_text(destination)))
      .field("netmask", std::to_string(netmask))
      .field("device", quoted(cut_text(device)))
      .field("gateway", quoted(cut_text(gateway)))
      .field("caller_id", quoted(cut_text(caller_id)))
      .finish();
}

std::string DeleteRouteRequest::text() const {
  return StructText("DeleteRouteRequest")
      .field("destination", quoted(cut_text(destination)))
      .field("netmask", std::to_string(netmask))
      .field("device", quoted(cut_text(device)))
      .field("caller_id", quoted(cut_text(caller_id)))
      .finish();
}

}  // namespace wm::nm
