/*
 * Keeps the saved route table, its pending marker and the route ownership of callers as text
 * values under fixed or per-caller keys of one key-value store. An ownership change reads the
 * caller's whole record, edits it in memory and writes it back whole. A separate list of callers
 * lets a prune find the records, because the code here looks keys up one by one and never
 * enumerates them. That list must name a caller before the caller's record names a route, and a
 * caller may leave it only once the record is known to be empty.
 */
#include "network-manager/records/route_storage.h"

#include <algorithm>
#include <functional>

#include "common/text_form.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

// The tests compare this target literally with that of each log record, so changing it breaks
// them.
constexpr std::string_view kTarget = "vosk_qmx_plugin_network_manager::route::route_record";

// The id is appended as it is: caller "c1" gets the key "NM-route-owner-c1".
std::string owner_key(const std::string& caller_id) {
  return std::string(RouteStorage::kRouteOwnerKeyPrefix) + caller_id;
}

}  // namespace

RouteStorage::RouteStorage() : RouteStorage(std::make_unique<client::StorageClient>()) {}

RouteStorage::RouteStorage(std::unique_ptr<client::KeyValueStore> store)
    : store_(std::move(store)) {}

Result<> RouteStorage::store_route_table(const std::vector<Route>& routes,
                                         const std::optional<std::string>& token) {
  // The table is turned into text before storage is touched, so a failure here leaves the
  // previously stored table in place.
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
  // Empty text is passed on to the parser and fails there, unlike an empty owner record, which
  // counts as having no routes.
  auto routes = read_route_table(*text);
  if (!routes) return fail(routes.error());
  WM_LOG(kInfo, kTarget, "Successfully retrieved route table");
  return routes;
}

Result<std::string> RouteStorage::route_table_pending(const std::optional<std::string>& token) {
  auto text = store_->retrieve_data(kRouteTablePendingKey, token);
  if (!text) {
    // Only a missing key becomes kNotPending; an outage stays an error, so it can't be mistaken
    // for "nothing to restore".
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

Result<RouteOwnerRecord> RouteStorage::read_owner_record(const std::optional<std::string>& token,
                                                         const std::string& caller_id) {
  auto text = store_->retrieve_data(owner_key(caller_id), token);
  // Only a record that was never stored starts empty: a read that failed for another reason
  // must not let a partial record replace the stored one.
  if (!text) {
    if (!client::is_not_found(text.error())) return fail(text.error());
    // The parser reads empty text as a record without routes, so a new caller and an empty payload
    // take the same path.
    text = std::string();
  }
  return read_route_owner_record(*text);
}

Result<> RouteStorage::write_owner_record(const std::optional<std::string>& token,
                                          const std::string& caller_id,
                                          const RouteOwnerRecord& record) {
  auto written = write_route_owner_record(record);
  if (!written) return fail(written.error());
  if (auto stored = store_->store_data(owner_key(caller_id), *written, token); !stored) {
    return fail(stored.error());
  }
  return {};
}

Result<std::vector<std::string>> RouteStorage::read_owner_callers(
    const std::optional<std::string>& token) {
  auto text = store_->retrieve_data(kRouteOwnersKey, token);
  if (!text) {
    if (!client::is_not_found(text.error())) return fail(text.error());
    text = std::string();
  }
  // The qualifier selects the free parser; inside the class the plain name would find this member
  // function instead.
  return nm::read_owner_callers(*text);
}

Result<> RouteStorage::add_owner_caller(const std::optional<std::string>& token,
                                        const std::string& caller_id) {
  auto callers = read_owner_callers(token);
  if (!callers) return fail(callers.error());
  // A caller already listed costs no write, and the list gains no duplicate.
  if (std::find(callers->begin(), callers->end(), caller_id) != callers->end()) return {};
  callers->push_back(caller_id);
  auto written = write_owner_callers(*callers);
  if (!written) return fail(written.error());
  if (auto stored = store_->store_data(kRouteOwnersKey, *written, token); !stored) {
    return fail(stored.error());
  }
  return {};
}

Result<std::optional<AddRouteRequest>> RouteStorage::store_route_owner(
    const std::optional<std::string>& token, const AddRouteRequest& request) {
  WM_LOG(kInfo, kTarget,
         "Starting store route owner request for caller: " + cut_text(request.caller_id));
  auto record = read_owner_record(token, request.caller_id);
  if (!record) return fail(record.error());
  // A caller without routes may have left the list of owners (or never been on it): it goes
  // on before its record names a route.
  if (record->empty()) {
    // If the record write below fails, the caller is listed without routes, and the next
    // drop_owned_routes takes it off again. In the opposite order a failure could leave a record
    // that no prune would ever find.
    if (auto listed = add_owner_caller(token, request.caller_id); !listed) {
      return fail(listed.error());
    }
  }
  // This changes only the copy in memory; the replaced entry is handed back after the write
  // succeeds, and restore_route_owner needs it to undo the store.
  std::optional<AddRouteRequest> replaced = put_owned_route(*record, request);
  if (auto stored = write_owner_record(token, request.caller_id, *record); !stored) {
    return fail(stored.error());
  }
  WM_LOG(kInfo, kTarget, "Successfully stored route owner");
  return replaced;
}

Result<> RouteStorage::restore_route_owner(const std::optional<std::string>& token,
                                           const AddRouteRequest& request,
                                           const std::optional<AddRouteRequest>& replaced) {
  auto record = read_owner_record(token, request.caller_id);
  if (!record) return fail(record.error());
  // The lookup uses destination and prefix length only, so the entry is found whatever device or
  // gateway it holds.
  if (auto found = find_owned_route(*record, request.destination, request.netmask);
      found != record->end()) {
    record->erase(found);
  }
  // The old entry goes back only after the new one is erased. With nothing replaced, a record that
  // held just this route is written back as an empty one, and the list of owners is left alone.
  if (replaced) put_owned_route(*record, *replaced);
  return write_owner_record(token, request.caller_id, *record);
}

Result<> RouteStorage::remove_route_owner(const std::optional<std::string>& token,
                                          const DeleteRouteRequest& request) {
  WM_LOG(kInfo, kTarget,
         "Attempting to remove route owner for caller: " + cut_text(request.caller_id));
  auto record = read_owner_record(token, request.caller_id);
  // Logged before the result is checked, so the line also appears when the read failed.
  WM_LOG(kInfo, kTarget, "received response to remove owner from storage call");
  if (!record) return fail(record.error());
  const auto found = find_owned_route(*record, request.destination, request.netmask);
  if (found == record->end()) {
    return fail(ErrorKind::kNotOwned, "Route not owned by caller: " + cut_text(request.caller_id));
  }
  // Even when this was the last route, the caller stays on the list of owners; only
  // drop_owned_routes shortens it.
  record->erase(found);
  if (auto stored = write_owner_record(token, request.caller_id, *record); !stored) {
    return fail(stored.error());
  }
  WM_LOG(kInfo, kTarget, "Successfully removed route owner");
  return {};
}

namespace {

// The owned address is text and the route's is parsed, so it is parsed before comparing. Text that
// is no address matches nothing: prune_route_owners then keeps the entry, while
// keep_route_owners_of drops it.
bool names_one_of(const AddRouteRequest& owned, const std::vector<Route>& routes) {
  const auto destination = IpAddress::parse(owned.destination);
  return destination && std::any_of(routes.begin(), routes.end(), [&](const Route& route) {
           return route.destination == *destination && route.prefix == owned.netmask;
         });
}

}  // namespace

Result<> RouteStorage::prune_route_owners(const std::optional<std::string>& token,
                                          const std::vector<Route>& removed) {
  return drop_owned_routes(
      token, [&](const AddRouteRequest& owned) { return names_one_of(owned, removed); });
}

Result<> RouteStorage::keep_route_owners_of(const std::optional<std::string>& token,
                                            const std::vector<Route>& present) {
  return drop_owned_routes(
      token, [&](const AddRouteRequest& owned) { return !names_one_of(owned, present); });
}

// Walks the listed callers, erases the entries for which `names_gone` is true and collects in
// `kept` those who stay on the list. One caller's failure does not stop the work on the others.
Result<> RouteStorage::drop_owned_routes(
    const std::optional<std::string>& token,
    const std::function<bool(const AddRouteRequest&)>& names_gone) {
  auto callers = read_owner_callers(token);
  if (!callers) return fail(callers.error());
  std::vector<std::string> kept;
  // Every record is tried; the first failure is reported after the others.
  Result<> outcome;
  // Only the first error is kept, because `outcome` stops being a success once it is set.
  const auto note = [&](Error error) {
    if (outcome) outcome = fail(std::move(error));
  };
  for (const std::string& caller : *callers) {
    auto record = read_owner_record(token, caller);
    if (!record) {
      note(std::move(record.error()).context("Failed to read the owner record of " + caller));
      // The record may still name routes, so its caller stays listed and a later call can try
      // again.
      kept.push_back(caller);
      continue;
    }
    const size_t before = record->size();
    // The predicate gets the request itself, not the key, which may be the bare address or the
    // address with its prefix length.
    std::erase_if(*record, [&](const auto& entry) { return names_gone(entry.second); });
    if (record->size() != before) {
      if (auto stored = write_owner_record(token, caller, *record); !stored) {
        note(std::move(stored.error()).context("Failed to write the owner record of " + caller));
        // The erasure happened only in memory; the stored record still names the routes, so the
        // caller must stay findable.
        kept.push_back(caller);
        continue;
      }
      WM_LOG(kInfo, kTarget,
             "Removed " + std::to_string(before - record->size()) +
                 " restored route(s) from the owner record of caller: " + caller);
    }
    // This also drops callers whose record was already empty, for example after remove_route_owner
    // took their last route.
    if (!record->empty()) kept.push_back(caller);
  }
  // Each caller is kept at most once and in order, so equal sizes mean an unchanged list and the
  // write can be skipped.
  if (kept.size() != callers->size()) {
    auto written = write_owner_callers(kept);
    if (!written) return fail(written.error());
    if (auto stored = store_->store_data(kRouteOwnersKey, *written, token); !stored) {
      note(std::move(stored.error()));
    }
  }
  return outcome;
}

}  // namespace wm::nm
