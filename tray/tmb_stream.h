#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/auth_token.h"
#include "desktop/platform.h"
#include "desktop/stream_core.h"
#include "tray/broker_client.h"

namespace wm::tray {

// Title and body of a broker notification, as the tray's payload reader gives them.
struct NotificationText {
  std::string title;
  std::string body;
};

// What the broker stream borrows from the rest of the tray.
struct TmbHost {
  // Fetches a fresh plugin token into the tray's slot; returns once one is stored (true) or the
  // stream's thread is stopped (false).
  std::function<bool()> retrieve_auth_token;
  // The tray's interceptor: the metadata of every broker call.
  TesselMessageBrokerClient::Interceptor header_interceptor;
  // Reads a "NOTIFICATION" payload; the error's text goes into the reply.
  std::function<Result<NotificationText>(std::string_view payload)> read_notification;
  // Shows a notification (blocking; its outcome does not change the reply).
  std::function<void(const std::string& title, const std::string& body)> display_notification;
};

struct TmbSettings {
  std::string socket_folder{desktop::kUserSocketFolder};
  // Bounds the stream call's response headers.
  std::chrono::milliseconds answer_timeout = desktop::kAnswerTimeout;
  desktop::Sleep sleep = desktop::real_sleep;
};

// The tray's stream to the per-user broker: a new token before every attempt, nothing queued at
// open, each message answered on the same stream before the next is read, and a new stream at
// once when one ends. The tray's connection status is never touched.
class TmbStreamManager {
 public:
  explicit TmbStreamManager(TmbHost host, TmbSettings settings = {});
  ~TmbStreamManager();
  TmbStreamManager(const TmbStreamManager&) = delete;
  TmbStreamManager& operator=(const TmbStreamManager&) = delete;

  // Starts the open/receive/reopen cycle on a thread of its own; it runs until stop().
  void open_stream();
  void stop();

  // Queues `reply` on the current stream; retried once a second while there is none, given up
  // after 1001 attempts.
  void add_message(const BrokerRequest& reply);

  // Acts on one broker message and queues its reply; the error text for the loop's log line.
  std::optional<std::string> handle_stream_message(const BrokerMessage& message);
  void send_response(const std::string& message_id, const std::string& type,
                     const std::optional<broker::ErrorInfo>& error);

  desktop::SenderSlot<BrokerRequest>& slot() { return slot_; }
  int opened_count() const;

 private:
  void listen_for_messages();
  void on_message(const BrokerMessage& message);
  void on_end(const grpc::Status& status);

  TmbHost host_;
  TmbSettings settings_;
  TesselMessageBrokerClient client_;
  desktop::SenderSlot<BrokerRequest> slot_{"TmbStreamManager"};
  std::unique_ptr<desktop::StreamCycle<BrokerRequest, BrokerMessage>> cycle_;
  // open_stream's entry line comes at its start and after each stream's end, not per retry.
  bool entering_ = true;
};

}  // namespace wm::tray
