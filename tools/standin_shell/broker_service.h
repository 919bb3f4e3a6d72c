#pragma once

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "contracts/message_broker.grpc.pb.h"
#include "tools/standin_shell/shell_state.h"

namespace wm::tools {

struct BrokerServiceOptions {
  // JSON lines of messages to send, followed while running: lines appended later are sent too.
  std::string script_path;
  // Every reply received, one JSON line each.
  std::string replies_path;
};

// One script line as the message it sends. Members (all optional texts): "message_id",
// "origin_id", "type", "payload", "version", "timestamp", "additional_metadata", and "kind":
// "synchronous" (the default), "subscription" (a SubscriptionMessage with "topic") or "empty"
// (no server_message at all).
Result<tessel::message_broker::ReceiveChannelServerMessage> read_script_line(std::string_view line);

// A reply as the reply log records it: message_id, version, type, additional_metadata, payload,
// error_info ({error_code, error_message} or null).
nlohmann::ordered_json reply_record(
    const tessel::message_broker::SynchronousMessageResponse& reply);

class BrokerStream;

// The broker's ReceiveChannel: admits a stream only with a bearer token the stand-in shell
// issued, sends it the queued messages in order, and records the replies that come back. Messages
// wait in the queue while no stream is open; each is sent once.
class BrokerService final : public tessel::message_broker::TesselMessageBroker::CallbackService {
 public:
  explicit BrokerService(ShellState& state, BrokerServiceOptions options = {});
  ~BrokerService() override;

  void send(tessel::message_broker::ReceiveChannelServerMessage message);
  // Ends the open streams with this status (OK: a clean end).
  void end_streams(const grpc::Status& status);
  // Ends the open streams and refuses new ones, so that the server can stop.
  void shutdown();

  std::vector<nlohmann::ordered_json> replies() const;
  // Streams admitted so far, and open now.
  int streams_opened() const;
  int streams_open() const;
  // Waits until `done` holds (checked on every change), at most `timeout`; false if it did not.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  grpc::ServerBidiReactor<tessel::message_broker::ReceiveChannelClientMessage,
                          tessel::message_broker::ReceiveChannelServerMessage>*
  ReceiveChannel(grpc::CallbackServerContext* context) override;

 private:
  friend class BrokerStream;

  void follow_script(std::stop_token stop);
  void record_reply(const tessel::message_broker::SynchronousMessageResponse& reply);
  // Hands queued messages to an open stream that is not writing; with mutex_ held.
  void pump();

  ShellState& state_;
  BrokerServiceOptions options_;
  // Recursive: the library may run a stream's reaction on the thread that started its operation.
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<tessel::message_broker::ReceiveChannelServerMessage> queue_;
  std::vector<nlohmann::ordered_json> replies_;
  std::vector<BrokerStream*> streams_;
  int streams_opened_ = 0;
  bool shut_down_ = false;
  std::jthread script_follower_;
};

}  // namespace wm::tools
