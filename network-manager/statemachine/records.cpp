/*
 * Builds the text form of both route requests field by field; strings go through quoted, the
 * netmask is written as a plain number, and only the add request has a gateway.
 */
#include "network-manager/statemachine/records.h"

#include "common/text_form.h"

namespace wm::nm {

std::string AddRouteRequest::text() const {
  return StructText("AddRouteRequest")
      .field("destination", quoted(destination))
      .field("netmask", std::to_string(netmask))
      .field("device", quoted(device))
      .field("gateway", quoted(gateway))
      .field("caller_id", quoted(caller_id))
      .finish();
}

std::string DeleteRouteRequest::text() const {
  return StructText("DeleteRouteRequest")
      .field("destination", quoted(destination))
      .field("netmask", std::to_string(netmask))
      .field("device", quoted(device))
      .field("caller_id", quoted(caller_id))
      .finish();
}

}  // namespace wm::nm
