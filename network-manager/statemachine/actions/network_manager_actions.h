#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "network-manager/client/auth.h"
#include "network-manager/client/storage.h"
#include "network-manager/os/settings/os_settings_api.h"
#include "network-manager/records/route_storage.h"
#include "network-manager/route/network_interface.h"
#include "network-manager/route/route_table.h"
#include "network-manager/statemachine/actions/broker_task.h"
#include "network-manager/statemachine/plugin_actions.h"

namespace wm::nm {

// Everything the actions work through; the daemon passes the real services, tests fakes.
struct NetworkManagerActionsDeps {
  // Required. The daemon's comes from RouteTable::default_table().
  std::unique_ptr<RouteTable> route_table;
  // Where the route table and the route-owner records go. Empty: an unconnected StorageClient
  // of the default socket folder.
  std::unique_ptr<client::KeyValueStore> storage;
  // The shell's auth service; the defaults are the daemon's.
  client::AuthOptions auth;
  // Required. The operating system's IPv6 DNS fix.
  std::unique_ptr<OsSettingsApi> os_settings;
  // Required. Starts the broker channel's run loop as a task of its own.
  BrokerTaskLauncher launch_broker;
  // Required. Ends the process with the status; the daemon's flushes the logs and _exits.
  std::function<void(int status)> terminate;
  // The system's interface list, read afresh on each call.
  std::function<std::vector<SystemInterface>()> interfaces = [] { return system_interfaces(); };
  // Names this boot of the machine, so that a table left unrestored before a restart is not
  // taken for this boot's.
  std::function<std::string()> boot_id = [] { return kernel_boot_id(); };
};

// The state machine's actions over the plugin's route table, shell storage, auth service, OS
// settings and broker channel. Each runs to completion on the calling thread.
class NetworkManagerActions final : public PluginActions {
 public:
  // Throws std::invalid_argument when a required dependency is missing.
  explicit NetworkManagerActions(NetworkManagerActionsDeps deps);

  Result<> refresh_plugin_token(ActionContext& ctx) override;
  Result<> store_route_table(ActionContext& ctx) override;
  Result<> start_tmb_server(ActionContext& ctx) override;
  Result<> add_route(ActionContext& ctx, const AddRouteRequest& request) override;
  Result<> enable_ipv6_resolution(ActionContext& ctx, const AddRouteRequest& request) override;
  Result<> delete_route(ActionContext& ctx, const DeleteRouteRequest& request) override;
  Result<> process_route_change(ActionContext& ctx, const RouteChange& change) override;
  Result<> stop_tmb_server(ActionContext& ctx) override;
  Result<> restore_route_table(ActionContext& ctx) override;
  Result<> disable_ipv6_resolution(ActionContext& ctx) override;
  void terminate_process(int status) override;

 private:
  // The steps of add_route; `set_result` false leaves route_result alone.
  Result<> add_route_steps(ActionContext& ctx, const AddRouteRequest& request, bool set_result);

  // Runs a storage call with the plugin token. When the storage refuses it as unauthenticated
  // (the shell restarted and forgot it), fetches a fresh token once and runs the call again.
  template <class Call>
  auto with_token(ActionContext& ctx, Call&& call) {
    auto result = call(actions_copy_token(ctx));
    if (result || !result.error().is(ErrorKind::kUnauthenticated)) return result;
    if (auto refreshed = refresh_plugin_token(ctx); !refreshed) return result;
    return call(actions_copy_token(ctx));
  }
  static std::optional<std::string> actions_copy_token(ActionContext& ctx);
  // Fetches a fresh token for the broker task after the broker refused the latest.
  void fetch_broker_token();
  // Drops the routes a restore removed from every owner record; failures are logged.
  void prune_route_owners(ActionContext& ctx, const std::vector<Route>& removed);

  std::unique_ptr<RouteTable> route_table_;
  RouteStorage storage_;
  std::mutex auth_mutex_;
  client::AuthClient auth_client_;  // guarded by auth_mutex_
  // The newest token the actions know, for the broker task's next attempt; before the
  // launcher, whose tasks use it until they are joined.
  PluginTokenHandle latest_token_ = std::make_shared<PluginTokenSlot>();
  std::unique_ptr<OsSettingsApi> os_settings_;
  BrokerTaskLauncher launch_broker_;
  std::function<void(int)> terminate_;
  std::function<std::vector<SystemInterface>()> interfaces_;
  std::function<std::string()> boot_id_;
  // Whether this activation stored the table (or kept one that an earlier run never restored);
  // only then is the stored table this run's to restore.
  bool table_stored_ = false;
};

}  // namespace wm::nm
