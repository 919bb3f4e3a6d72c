#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "network-manager/broker/route_request.h"
#include "network-manager/net/uds_channel.h"
#include "network-manager/statemachine/actions/broker_task.h"
#include "plugin-lib/filesystem.h"

namespace wm::nm::server {

struct BrokerOptions {
  // The broker's socket folder; restores also find the shell's storage socket there.
  std::string socket_folder = std::string(plugin::kSocketFolder);
  std::chrono::milliseconds retry_delay = std::chrono::seconds(10);
  std::string routes_uri = std::string(RouteRequestOptions::kRoutesUri);
  // Of the calls that handling a request makes.
  std::chrono::milliseconds call_deadline = contracts::kCallDeadline;
};

// The plugin's end of the message broker: the channel to the broker's socket, and the stream
// on which broker requests arrive and their replies go back.
class TmbServer {
 public:
  static constexpr std::string_view kSocketName = "wendmereclient-messagebroker.sock";

  // Keeps a stream open until `cancel` is requested, waiting `retry_delay` after each failed or
  // ended stream. Each attempt takes the latest token; after a refusal as unauthenticated (the
  // shell restarted and forgot it), a fresh one.
  void run(const BrokerTokenSource& tokens, std::stop_token cancel, const BrokerOptions& options);
  // One attempt: connect, then serve one stream to its end. A stream that ends without an error
  // still comes back as one, so that the caller waits before it opens the next.
  Result<> serve(const std::optional<std::string>& token, std::stop_token cancel,
                 const BrokerOptions& options);

  // Opens a new channel to the broker's socket and replaces the current one; on failure keeps it.
  template <net::CreateChannel Maker = net::UdsChannel>
  Result<> connect(const std::string& socket_folder) {
    auto channel = Maker::open(std::string(kSocketName), socket_folder);
    if (!channel)
      return fail(std::move(channel.error()).context("Panicked while creating TMB channel"));
    client_.emplace(std::move(*channel));
    return {};
  }

  // Runs one stream from its opening to its end, answering each request in arrival order.
  // Success is the stream's clean end; a cancelled stream ends with an error.
  Result<> receive_channel(const std::optional<std::string>& token, std::stop_token cancel,
                           const RouteRequestOptions& options);

  bool has_client() const { return client_.has_value(); }

 private:
  std::optional<net::Channel> client_;
};

// The one TmbServer behind its lock; a broker task holds the lock for its whole life, so at most
// one stream exists per slot.
struct TmbServerSlot {
  std::mutex mutex;
  TmbServer server;
};

// The broker task's body: takes the slot's lock, then runs until `cancel` is requested.
void run_broker_task(TmbServerSlot& slot, const BrokerTokenSource& tokens, std::stop_token cancel,
                     const BrokerOptions& options);

// Starts broker tasks on threads of their own, each returning at once. The threads belong to the
// launcher: when its last copy goes, the tasks still running are stopped and waited for.
BrokerTaskLauncher make_broker_launcher(std::shared_ptr<TmbServerSlot> tmb,
                                        BrokerOptions options = {});

}  // namespace wm::nm::server
