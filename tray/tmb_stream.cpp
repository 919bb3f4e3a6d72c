/*
 * Receives messages from the broker on a gRPC stream and answers the synchronous ones. open_stream
 * gives a StreamCycle the callbacks for token, channel, metadata and messages; on_message passes
 * each message to handle_stream_message, which checks it step by step, has the host show it and
 * queues a reply through the sender slot. Token fetching, payload reading and display are
 * functions of the TmbHost, so this code holds just the order of the steps and the choice of
 * reply.
 */
#include "tray/tmb_stream.h"

#include "desktop/channel.h"
#include "desktop/json_log.h"

namespace wm::tray {

using desktop::debug_text;
using desktop::log_error;
using desktop::log_info;

namespace {

constexpr std::string_view kNotification = "NOTIFICATION";

}  // namespace

// client_ is built from host_, not from the moved-from parameter. Members are initialised in the
// order the class declares them, so host_ must stay declared before client_.
TmbStreamManager::TmbStreamManager(TmbHost host, TmbSettings settings)
    : host_(std::move(host)), settings_(std::move(settings)), client_(host_.header_interceptor) {}

// The callbacks hold this object's address, so the cycle is stopped before the members are
// destroyed.
TmbStreamManager::~TmbStreamManager() { stop(); }

void TmbStreamManager::open_stream() {
  // cycle_ stays set after stop(), so calling this again has no effect, even on a stopped manager.
  if (cycle_) return;
  desktop::StreamProfile<BrokerRequest, BrokerMessage> profile;
  profile.method = std::string(TesselMessageBrokerClient::kReceiveChannel);
  profile.fetch_token = [this] {
    // True at the start and after a stream's end, so the entry line appears once for an opening
    // and not for each retry.
    if (entering_) {
      log_info("open_stream function called for TmbStreamManager.");
      entering_ = false;
    }
    return host_.retrieve_auth_token();
  };
  profile.open_channel = [this] {
    log_info("Attempting to open TMB UDS channel.");
    auto channel = desktop::get_unix_domain_socket_channel(
        desktop::kTrayChannel, desktop::kBrokerSocket, settings_.socket_folder);
    if (channel) log_info("Attempting to create TMB client for gRPC streaming.");
    return channel;
  };
  profile.channel_failed = [](const Error& error) {
    log_error("Failed to connect to TMB server: " + error.full() + ".");
  };
  // The tray only answers: nothing goes out when the stream opens.
  profile.before_call = [] {};
  profile.intercept = [this] { return client_.call_metadata(); };
  profile.open_failed = [](const grpc::Status& status) {
    log_error("Error opening the TMB stream: " + desktop::status_text(status));
  };
  // Nothing is started here: listen_for_messages just logs, and messages arrive through
  // on_response.
  profile.opened = [this] {
    log_info("TMB stream opened successfully!");
    listen_for_messages();
  };
  profile.on_response = [this](const BrokerMessage& message) { on_message(message); };
  profile.on_end = [this](const grpc::Status& status) { on_end(status); };
  profile.headers_timeout = settings_.answer_timeout;
  profile.sleep = settings_.sleep;
  cycle_ = std::make_unique<desktop::StreamCycle<BrokerRequest, BrokerMessage>>(slot_,
                                                                                std::move(profile));
  cycle_->start();
}

void TmbStreamManager::stop() {
  if (cycle_) cycle_->stop();
}

int TmbStreamManager::opened_count() const { return cycle_ ? cycle_->opened_count() : 0; }

void TmbStreamManager::listen_for_messages() {
  log_info("listen_for_messages function called for TmbStreamManager.");
  log_info("Listening for TMB messages asynchronously.");
}

void TmbStreamManager::on_message(const BrokerMessage& message) {
  log_info("Received TMB message: " + debug_text(message));
  // The reply is queued before this returns, so the next message waits for it.
  if (auto error = handle_stream_message(message))
    log_error("Error parsing TMB message: " + *error);
  log_info("TMB stream stays open, but there are no messages right now.");
  log_info("Listening for TMB messages asynchronously.");
}

// Just logs and re-arms the entry line; unlike the end of the shell stream, it leaves the
// connection state alone.
void TmbStreamManager::on_end(const grpc::Status& status) {
  if (status.ok()) {
    log_info("Server closed the TMB stream.");
  } else {
    log_error("Error receiving TMB message: " + desktop::status_text(status));
  }
  log_info("TMB stream closed.");
  entering_ = true;
}

// Returns the error text for the log, or nothing once the notification was handed to the host.
// Each path past the first check queues exactly one reply, so the sender learns of a refusal as
// well as of a success.
std::optional<std::string> TmbStreamManager::handle_stream_message(const BrokerMessage& message) {
  log_info("handle_stream_message function called for TmbStreamManager.");
  if (!message.has_synchronous_message()) {
    // Nobody to answer: a message of another broker's kind, or an empty one.
    return "TrayUI received a TMB message without a message type";
  }
  const auto& sync = message.synchronous_message();
  log_info("TrayUI received a synchronous message from TMB " + debug_text(sync));
  // Reading an unset sub-message yields protobuf's default instance, so this is valid before the
  // presence check; without metadata the id is empty and the reply goes out with that.
  const std::string& message_id = sync.tmb_metadata().message_id();
  if (!sync.has_tmb_metadata() || !sync.has_message_payload()) {
    std::string error =
        "TrayUI received an incomplete sync message from the TMB server!: " + debug_text(sync);
    // The message's type is not usable at this point, so the reply names "UNKNOWN" instead; the
    // refusal of another type below does the same.
    send_response(message_id, "UNKNOWN", bad_request(error));
    return error;
  }
  const auto& payload = sync.message_payload();
  if (payload.type() != kNotification) {
    std::string error =
        "TrayUI received unexpected sync message type from the TMB server!: " + debug_text(payload);
    send_response(message_id, "UNKNOWN", bad_request(error));
    return error;
  }
  // From here the type is known to be NOTIFICATION, so a payload that cannot be read is answered
  // under that type, with the reader's error in the text.
  auto notification = host_.read_notification(payload.payload());
  if (!notification) {
    std::string error = "TrayUI received incorrectly formatted " + std::string(kNotification) +
                        " payload from the TMB server!: " + notification.error().full();
    send_response(message_id, payload.type(), bad_request(error));
    return error;
  }
  host_.display_notification(notification->title, notification->body);
  // Queued after the display call has returned; no error info marks the reply as a success.
  send_response(message_id, payload.type(), std::nullopt);
  return std::nullopt;
}

void TmbStreamManager::send_response(const std::string& message_id, const std::string& type,
                                     const std::optional<broker::ErrorInfo>& error) {
  log_info("send_response function called for TmbStreamManager.");
  add_message(make_reply(message_id, type, error));
}

// Shares slot_ with the cycle; the waits between tries use the clock from the settings and hold up
// the caller.
void TmbStreamManager::add_message(const BrokerRequest& reply) {
  desktop::add_message(slot_, reply, desktop::kTrayAddMessage, settings_.sleep);
}

}  // namespace wm::tray
