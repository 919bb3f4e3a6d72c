/*
 * Keeps route records as text in a key-value store. Each operation turns records into text or back
 * with the route_record functions and passes the caller's token to the store. The route table has
 * one fixed key and is replaced whole, while owner records have a key per caller and are changed
 * by reading, editing and writing back the full record. A failure at any step returns at once, so
 * text that could not be produced is never stored.
 */
#include "network-manager/route/route_storage.h"

#include "common/text_form.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

constexpr std::string_view kTarget = "vosk_qmx_plugin_network_manager::route::route_record";

// The caller id goes into the key uncut, unlike in the log lines, so long ids that differ only at
// the end keep separate records.
std::string owner_key(const std::string& caller_id) {
  return std::string(RouteStorage::kRouteOwnerKeyPrefix) + caller_id;
}

}  // namespace

RouteStorage::RouteStorage() : RouteStorage(std::make_unique<client::StorageClient>()) {}

RouteStorage::RouteStorage(std::unique_ptr<client::KeyValueStore> store)
    : store_(std::move(store)) {}

// Written before anything is sent, so a table that cannot be turned into text leaves the stored
// one as it was.
Result<> RouteStorage::store_route_table(const std::vector<Route>& routes,
                                         const std::optional<std::string>& token) {
  auto text = write_route_table(routes);
  if (!text) return fail(text.error());
  if (auto stored = store_->store_data(kRouteTableKey, *text, token); !stored) {
    return fail(stored.error());
  }
  WM_LOG(kInfo, kTarget, "Successfully stored route table");
  return {};
}

Result<std::vector<Route>> RouteStorage::retrieve_route_table(
    const std::optional<std::string>& token) {
  auto text = store_->retrieve_data(kRouteTableKey, token);
  if (!text) return fail(text.error());
  auto routes = read_route_table(*text);
  if (!routes) return fail(routes.error());
  WM_LOG(kInfo, kTarget, "Successfully retrieved route table");
  return routes;
}

Result<std::string> RouteStorage::route_table_pending(const std::optional<std::string>& token) {
  auto text = store_->retrieve_data(kRouteTablePendingKey, token);
  if (!text) {
    // A missing key is an ordinary answer here; other read errors go back to the caller.
    if (client::is_not_found(text.error())) return std::string(kNotPending);
    return fail(text.error());
  }
  return text;
}

Result<> RouteStorage::set_route_table_pending(std::string_view value,
                                               const std::optional<std::string>& token) {
  if (auto stored = store_->store_data(kRouteTablePendingKey, value, token); !stored) {
    return fail(stored.error());
  }
  return {};
}

Result<> RouteStorage::store_route_owner(const std::optional<std::string>& token,
                                         const AddRouteRequest& request) {
  WM_LOG(kInfo, kTarget,
         "Starting store route owner request for caller: " + cut_text(request.caller_id));
  const std::string key = owner_key(request.caller_id);
  auto text = store_->retrieve_data(key, token);
  // Only a record that was never stored starts empty: a read that failed for another reason
  // must not let a partial record replace the stored one.
  if (!text) {
    if (!client::is_not_found(text.error())) return fail(text.error());
    text = std::string();
  }
  auto record = read_route_owner_record(*text);
  // A stored record that cannot be read stops the request here, before the write that would
  // replace it.
  if (!record) return fail(record.error());
  (*record)[request.destination] = request;
  auto written = write_route_owner_record(*record);
  if (!written) return fail(written.error());
  if (auto stored = store_->store_data(key, *written, token); !stored) return fail(stored.error());
  WM_LOG(kInfo, kTarget, "Successfully stored route owner");
  return {};
}

Result<> RouteStorage::remove_route_owner(const std::optional<std::string>& token,
                                          const DeleteRouteRequest& request) {
  WM_LOG(kInfo, kTarget,
         "Attempting to remove route owner for caller: " + cut_text(request.caller_id));
  const std::string key = owner_key(request.caller_id);
  // A failed read counts as an empty record: the removal then fails without writing anything.
  auto text = store_->retrieve_data(key, token);
  WM_LOG(kInfo, kTarget, "received response to remove owner from storage call");
  auto record = read_route_owner_record(text ? *text : std::string());
  if (!record) return fail(record.error());
  // Returns before the write, so the stored record is untouched. When the last entry is erased,
  // the empty record is stored and its key remains.
  if (record->erase(request.destination) == 0) {
    return fail("Route not owned by caller: " + cut_text(request.caller_id));
  }
  auto written = write_route_owner_record(*record);
  if (!written) return fail(written.error());
  if (auto stored = store_->store_data(key, *written, token); !stored) return fail(stored.error());
  WM_LOG(kInfo, kTarget, "Successfully removed route owner");
  return {};
}

}  // namespace wm::nm
