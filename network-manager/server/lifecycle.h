#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "contracts/tessel_plugins.grpc.pb.h"
#include "network-manager/statemachine/shared_fsm.h"

namespace wm::nm {

inline constexpr std::string_view kLifecycleSocketName = "com.zarn.network-manager.sock";
// Who may drive the plugin unless a setting says otherwise: root, as for the Routes service.
inline constexpr uint32_t kLifecycleDefaultPeerUid = 0;

// The shell's view of the plugin: three lifecycle calls become state-machine events, Shutdown is
// answered the same whatever happens, Heartbeat reports the two values the others keep.
class NetworkManagerLifeCycle final : public tessel::plugins::Lifecycle::Service {
 public:
  explicit NetworkManagerLifeCycle(std::shared_ptr<SharedFsm> fsm) : fsm_(std::move(fsm)) {}

  grpc::Status Initialize(grpc::ServerContext*, const tessel::plugins::InitializeRequest*,
                          tessel::plugins::InitializeResponse* response) override;
  grpc::Status Activate(grpc::ServerContext*, const tessel::plugins::ActivateRequest*,
                        tessel::plugins::ActivateResponse* response) override;
  grpc::Status Deactivate(grpc::ServerContext*, const tessel::plugins::DeactivateRequest*,
                          tessel::plugins::DeactivateResponse* response) override;
  grpc::Status Heartbeat(grpc::ServerContext*, const tessel::plugins::HeartbeatRequest*,
                         tessel::plugins::HeartbeatResponse* response) override;
  grpc::Status Shutdown(grpc::ServerContext*, const tessel::plugins::ShutdownRequest*,
                        tessel::plugins::ShutdownResponse* response) override;

 private:
  // Dispatches one lifecycle event; on success sets the plugin state it leads to and fills the
  // success response.
  template <class Event, class Response>
  grpc::Status transition(int32_t state_on_success, Response* response);

  std::shared_ptr<SharedFsm> fsm_;
  std::atomic<int32_t> plugin_state_{tessel::plugins::Launched};
  std::atomic<int32_t> status_{1};
};

// The lifecycle server task: prepares the socket at `socket_path` (mode 0600), binds it and
// serves the processes of `allowed_uids` until the server fails or `stop` is requested; other
// peers are closed as they are accepted. Its failures are logged here and returned.
Result<> run_lifecycle_server(std::shared_ptr<SharedFsm> fsm, const std::string& socket_path,
                              std::stop_token stop = {},
                              std::vector<uint32_t> allowed_uids = {kLifecycleDefaultPeerUid});

}  // namespace wm::nm
