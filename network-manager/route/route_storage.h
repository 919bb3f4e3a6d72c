#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "network-manager/client/storage.h"
#include "network-manager/route/route.h"
#include "network-manager/route/route_record.h"
#include "network-manager/statemachine/records.h"

namespace wm::nm {

// The plugin's records in the shell's storage: the route table saved on activation and one
// route-owner record per caller. Storage errors come back unchanged; callers add context.
class RouteStorage {
 public:
  static constexpr std::string_view kRouteTableKey = "NM-route-table";
  static constexpr std::string_view kRouteOwnerKeyPrefix = "NM-route-owner-";
  // "true" from the store of the table on activation until its restore: a run that finds it so
  // on activation follows one that ended without restoring, and keeps the stored table.
  static constexpr std::string_view kRouteTablePendingKey = "NM-route-table-pending";

  // Owns an unconnected storage client of the default socket folder.
  RouteStorage();
  explicit RouteStorage(std::unique_ptr<client::KeyValueStore> store);

  Result<> store_route_table(const std::vector<Route>& routes,
                             const std::optional<std::string>& token);
  // A table never saved is an error, as is an empty or unreadable one.
  Result<std::vector<Route>> retrieve_route_table(const std::optional<std::string>& token);
  // False when the key was never stored.
  Result<bool> route_table_pending(const std::optional<std::string>& token);
  Result<> set_route_table_pending(bool pending, const std::optional<std::string>& token);
  // Records the request as owned by its caller, replacing an entry for the same destination.
  Result<> store_route_owner(const std::optional<std::string>& token,
                             const AddRouteRequest& request);
  // Fails with "Route not owned by caller: <id>" when the caller's record lacks the destination.
  Result<> remove_route_owner(const std::optional<std::string>& token,
                              const DeleteRouteRequest& request);

  client::KeyValueStore& store() { return *store_; }

 private:
  std::unique_ptr<client::KeyValueStore> store_;
};

}  // namespace wm::nm
