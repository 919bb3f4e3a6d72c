/*
 * Names an event by visiting its variant, so no table has to track the order of the alternatives.
 */
#include "network-manager/statemachine/events.h"

namespace wm::nm {
namespace {

struct NameOf {
  std::string_view operator()(const RouteChangeEvent&) const { return "RouteChangeEvent"; }
  std::string_view operator()(const DeleteRouteRequest&) const { return "DeleteRouteRequest"; }
  std::string_view operator()(const AddRouteRequest&) const { return "AddRouteRequest"; }
  // The exact overloads above win over this template; an alternative with neither an overload nor
  // kName fails to compile.
  template <class Plain>
  std::string_view operator()(const Plain&) const {
    return Plain::kName;
  }
};

}  // namespace

std::string_view event_name(const PluginFsmEvents& event) { return std::visit(NameOf{}, event); }

}  // namespace wm::nm
