/*
 * Keeps the program's stream to the shell running and turns what arrives on it into page events.
 * open_stream fills a profile of callbacks and gives it to a StreamCycle, which calls back for the
 * token, the channel, the first request, the responses and the end of a stream. The token call
 * stores its result in a process-wide slot, from which the stream's interceptor reads it, so the
 * token has to be fetched before the stream opens. Outgoing requests go through slot_, shared by
 * the cycle, initiate_stream and add_message.
 */
#include "main-window/stream_manager.h"

#include "desktop/channel.h"
#include "desktop/json_log.h"
#include "main-window/identity.h"
#include "main-window/page_events.h"

namespace wm::main_window {

using desktop::log_error;
using desktop::log_info;

namespace {

desktop::TokenSlot& token_slot() {
  // Never destroyed: the stream thread may read it while the process ends.
  static desktop::TokenSlot* const slot = new desktop::TokenSlot;
  return *slot;
}

}  // namespace

void set_auth_token(std::string token) { token_slot().set_auth_token(std::move(token)); }

std::string get_auth_token() { return token_slot().get_auth_token(); }

tessel::shell::PluginMetadata request_metadata() {
  tessel::shell::PluginMetadata metadata;
  // Left empty here: the token in use travels through the interceptor that open_stream sets up.
  metadata.set_plugin_auth_token("");
  metadata.set_plugin_id(std::string(kPluginId));
  metadata.set_user_id(desktop::user_id());
  return metadata;
}

StreamManager::StreamManager(StreamSettings settings) : settings_(std::move(settings)) {}

StreamManager::~StreamManager() { stop(); }

StreamManager& StreamManager::instance() {
  // Never destroyed: its thread runs until the process ends.
  static StreamManager* const manager = new StreamManager;
  return *manager;
}

void StreamManager::open_stream() {
  // A second call does nothing, and neither does a call after stop(), since cycle_ is not cleared
  // there.
  if (cycle_) return;
  desktop::StreamProfile<Request, Response> profile;
  profile.method = "/tessel.shell.UserInterface/ShellCommunicationChannel";
  profile.fetch_token = [this] {
    if (entering_) {
      log_info("open_stream function called for StreamManager.");
      entering_ = false;
    }
    return send_plugin_auth_token_request();
  };
  profile.open_channel = [this] {
    log_info("Attempting to open UDS channel.");
    auto channel = desktop::get_unix_domain_socket_channel(
        desktop::kMainWindowChannel, desktop::kShellSocket, settings_.socket_folder);
    if (channel) log_info("Attempting to create client for gRPC streaming.");
    return channel;
  };
  profile.channel_failed = [](const Error& error) {
    log_error("Failed to connect to server: " + error.full());
  };
  profile.before_call = [this] { initiate_stream(); };
  // Only the stream's client carries the token; the token call goes out bare.
  profile.intercept = [] {
    return desktop::header_interceptor({kPluginId, [] { return get_auth_token(); }});
  };
  profile.open_failed = [](const grpc::Status& status) {
    log_error("Error opening the stream: " + desktop::status_text(status));
  };
  profile.opened = [this] {
    log_info("Stream opened successfully with an initial message!");
    (void)emit_connection_status_update(connecting_status());
    listen_for_messages();
  };
  profile.on_response = [this](const Response& response) { on_response(response); };
  profile.on_end = [this](const grpc::Status& status) { on_end(status); };
  profile.headers_timeout = settings_.answer_timeout;
  profile.sleep = settings_.sleep;
  cycle_ = std::make_unique<desktop::StreamCycle<Request, Response>>(slot_, std::move(profile));
  cycle_->start();
}

void StreamManager::stop() {
  // Set even when no cycle exists; the token loop looks at it after a failed connection and then
  // gives up.
  stopping_ = true;
  if (cycle_) cycle_->stop();
}

int StreamManager::opened_count() const { return cycle_ ? cycle_->opened_count() : 0; }

// Gets a new token over a channel of its own and stores it for the stream call. A channel that
// cannot be made is retried here after a pause; a channel that is not ready or a refused token
// returns false at once and leaves the previous token in the slot.
bool StreamManager::send_plugin_auth_token_request() {
  log_info("send_plugin_auth_token_request function called for StreamManager.");
  for (;;) {
    log_info("Attempting to open UDS channel.");
    auto channel = desktop::get_unix_domain_socket_channel(
        desktop::kMainWindowChannel, desktop::kShellSocket, settings_.socket_folder);
    if (!channel) {
      log_error("Failed to connect to server while getting auth token: " + channel.error().full());
      if (stopping_) return false;
      settings_.sleep(desktop::kRetryPause);
      continue;
    }
    // A channel that is not ready is turned into an UNKNOWN status, so both failures reach the one
    // check below as the same type.
    auto ready = channel->ready();
    auto token =
        ready
            ? desktop::get_plugin_token(*ready, {std::string(kPluginId), std::string(kProductName)},
                                        settings_.answer_timeout)
            : tl::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN,
                                          "Service was not ready: " + ready.error().full()));
    if (!token) {
      log_error("Failed to get plugin token");
      return false;
    }
    set_auth_token(std::move(*token));
    return true;
  }
}

// Queues the first request of a new stream, so the stream's sender has to be in slot_ by now. With
// no sender, or one that refuses, nothing is logged and nothing is retried here.
void StreamManager::initiate_stream() {
  log_info("initiate_stream function called for StreamManager.");
  Request first;
  *first.mutable_metadata() = request_metadata();
  // Calling the mutable accessor is enough to select this request kind; no values are filled in.
  first.mutable_auth_status_request();
  if (auto sender = slot_.get_stream_tx(); sender && sender->send(first)) {
    log_info("Initiated stream with empty message.");
  }
}

void StreamManager::listen_for_messages() {
  log_info("listen_for_messages function called for StreamManager.");
  log_info("Listening for messages asynchronously.");
}

void StreamManager::on_response(const Response& response) {
  log_info("Received message: " + desktop::debug_text(response));
  // The error text is logged and goes no further: the cycle is not told of it.
  if (auto error = handle_stream_message(response)) {
    log_error("Error parsing message: " + *error);
  }
  log_info("Stream stays open, but there are no messages right now.");
}

void StreamManager::on_end(const grpc::Status& status) {
  if (status.ok()) {
    log_info("Server closed the stream.");
  } else {
    log_error("Error receiving message: " + desktop::status_text(status));
  }
  log_info("Stream closed.");
  // What the page knows as "the shell is down".
  (void)emit_error_message("8");
  // Makes the next token fetch log the open_stream line again.
  entering_ = true;
}

// Returns nothing for a response it took, even when the page event failed, as the emit results are
// dropped.
std::optional<std::string> StreamManager::handle_stream_message(const Response& response) {
  log_info("handle_stream_message function called for StreamManager.");
  const std::string label(kClientLabel);
  auto received = [&](std::string_view what, const google::protobuf::Message& message) {
    log_info(label + " received " + std::string(what) + ": " + desktop::debug_text(message));
  };
  switch (response.response_case()) {
    case Response::kConnectionStatusResponse:
      received("a connection status message", response.connection_status_response());
      (void)emit_connection_status_update(response.connection_status_response());
      return std::nullopt;
    case Response::kAuthConfigResponse: {
      const auto& config = response.auth_config_response();
      received("an auth config message", config);
      // An empty URL is logged but still counts as handled, and no link event goes out.
      if (config.auth_url().empty()) {
        log_error("Auth config message is empty!");
      } else {
        (void)emit_open_auth_link(config.auth_url());
      }
      return std::nullopt;
    }
    // The status goes out as decimal text: a status numbered 2 reaches the page as the string "2".
    case Response::kArchiveGenerateStatusMessage: {
      const auto& archive = response.archive_generate_status_message();
      received("a archive generate status message", archive);
      (void)emit_archive_generation_status_update(std::to_string(archive.status()));
      return std::nullopt;
    }
    case Response::kAuthStatusResponse:
      received("an auth status message", response.auth_status_response());
      (void)emit_auth_status_update(std::to_string(response.auth_status_response().status()));
      return std::nullopt;
    // Shares its event with the "8" that on_end sends.
    case Response::kErrorMessage:
      received("an error message", response.error_message());
      (void)emit_error_message(std::to_string(response.error_message().error()));
      return std::nullopt;
    case Response::kAuthInitiateRequest:
    case Response::kNotificationMessage:
    case Response::kDisconnectResponse:
      return label + " received unexpected message type from the server!";
    case Response::RESPONSE_NOT_SET:
      break;
  }
  // Also reached for a response kind this build's schema does not have, which protobuf keeps as an
  // unknown field with no case set.
  return label + " received a response without a message type";
}

void StreamManager::add_message(const Request& request) {
  desktop::add_message(slot_, request, desktop::kMainWindowAddMessage, settings_.sleep);
}

}  // namespace wm::main_window
