#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "network-manager/client/storage.h"
#include "network-manager/records/route_record.h"
#include "network-manager/records/route_requests.h"
#include "network-manager/route/route.h"

namespace wm::nm {

// The plugin's records in the shell's storage: the route table saved on activation and one
// route-owner record per caller. Storage errors come back unchanged; callers add context.
class RouteStorage {
 public:
  static constexpr std::string_view kRouteTableKey = "NM-route-table";
  static constexpr std::string_view kRouteOwnerKeyPrefix = "NM-route-owner-";
  // The boot the stored table was saved in, from that store on activation until its restore,
  // then kNotPending: a run that finds its own boot there on activation follows one that ended
  // without restoring, and keeps the stored table.
  static constexpr std::string_view kRouteTablePendingKey = "NM-route-table-pending";
  static constexpr std::string_view kNotPending = "none";
  // The callers with owner records, so that a restore can find every record naming a route.
  static constexpr std::string_view kRouteOwnersKey = "NM-route-owners";

  // Owns an unconnected storage client of the default socket folder.
  RouteStorage();
  explicit RouteStorage(std::unique_ptr<client::KeyValueStore> store);

  Result<> store_route_table(const std::vector<Route>& routes,
                             const std::optional<std::string>& token);
  // A table never saved is an error, as is an empty or unreadable one.
  Result<std::vector<Route>> retrieve_route_table(const std::optional<std::string>& token);
  // kNotPending when the key was never stored.
  Result<std::string> route_table_pending(const std::optional<std::string>& token);
  Result<> set_route_table_pending(std::string_view value, const std::optional<std::string>& token);
  // Records the request as owned by its caller, replacing an entry for the same destination and
  // prefix length; gives back the entry it replaced.
  Result<std::optional<AddRouteRequest>> store_route_owner(const std::optional<std::string>& token,
                                                           const AddRouteRequest& request);
  // Undoes store_route_owner: the request's entry goes, `replaced` (if any) comes back.
  Result<> restore_route_owner(const std::optional<std::string>& token,
                               const AddRouteRequest& request,
                               const std::optional<AddRouteRequest>& replaced);
  // Fails with "Route not owned by caller: <id>" (kNotOwned) when the caller's record lacks the
  // destination with that prefix length; a failed read other than a record never stored is
  // returned as it is.
  Result<> remove_route_owner(const std::optional<std::string>& token,
                              const DeleteRouteRequest& request);
  // Drops from every caller's record the entries naming one of `removed` (destination and
  // prefix length); callers left without routes leave the list of owners.
  Result<> prune_route_owners(const std::optional<std::string>& token,
                              const std::vector<Route>& removed);
  // Drops from every caller's record the entries naming no route of `present` (the kernel's
  // table after a restore), such as a route recorded by a run killed before the kernel took it.
  Result<> keep_route_owners_of(const std::optional<std::string>& token,
                                const std::vector<Route>& present);

  client::KeyValueStore& store() { return *store_; }

 private:
  // The caller's record; one never stored is empty.
  Result<RouteOwnerRecord> read_owner_record(const std::optional<std::string>& token,
                                             const std::string& caller_id);
  Result<> drop_owned_routes(const std::optional<std::string>& token,
                             const std::function<bool(const AddRouteRequest&)>& names_gone);
  Result<> write_owner_record(const std::optional<std::string>& token, const std::string& caller_id,
                              const RouteOwnerRecord& record);
  Result<std::vector<std::string>> read_owner_callers(const std::optional<std::string>& token);
  Result<> add_owner_caller(const std::optional<std::string>& token, const std::string& caller_id);

  std::unique_ptr<client::KeyValueStore> store_;
};

}  // namespace wm::nm
