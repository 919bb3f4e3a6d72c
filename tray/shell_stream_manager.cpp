/*
 * Keeps the tray in step with the shell over one gRPC stream. open_stream fills a profile of
 * callbacks and hands it, with the sender slot, to a StreamCycle, which calls back to fetch a
 * token, open the channel, queue the first request, make the metadata and deliver responses. Each
 * response passes through on_response to handle_stream_message, which changes the icon state or
 * shows a notification. When a stream ends, on_end sets the state back to NotConnected. The
 * callbacks share the token slot, the sender slot and the entering_ flag.
 */
#include "tray/shell_stream_manager.h"

#include "common/text_form.h"
#include "desktop/channel.h"
#include "desktop/json_log.h"
#include "tray/identity.h"
#include "tray/notification.h"
#include "tray/plugin_auth_token.h"
#include "tray/translation.h"
#include "tray/tray_menu.h"

namespace wm::tray {

using desktop::log_error;
using desktop::log_info;

// The environment and the token slot are held by reference, so both must outlive the manager; the
// settings are its own.
ShellStreamManager::ShellStreamManager(const TrayEnv& env, desktop::TrayTokenSlot& token,
                                       ShellStreamSettings settings)
    : env_(env), token_(token), settings_(std::move(settings)) {}

// The callbacks of the cycle hold this object's address, so the cycle has to be stopped before the
// members go.
ShellStreamManager::~ShellStreamManager() { stop(); }

ShellStreamManager& ShellStreamManager::instance() {
  // Never destroyed: its thread runs until the process ends.
  static ShellStreamManager* const manager =
      new ShellStreamManager(process_env(), tray_auth_token());
  return *manager;
}

void ShellStreamManager::open_stream() {
  // A second call does nothing. As stop() leaves cycle_ in place, this also holds after a stop: a
  // stopped manager is not started again.
  if (cycle_) return;
  desktop::StreamProfile<ShellRequest, ShellResponse> profile;
  profile.method = "/tessel.shell.UserInterface/ShellCommunicationChannel";
  profile.fetch_token = [this] {
    // Fetching the token is the first step of each attempt, so the entry line is logged here;
    // clearing the flag keeps retries from repeating it.
    if (entering_) {
      log_info("open_stream function called for ShellStreamManager.");
      entering_ = false;
    }
    return retrieve_auth_token(token_, settings_.socket_folder, env_.sleep,
                               settings_.answer_timeout);
  };
  profile.open_channel = [this] {
    log_info("Attempting to open Shell UDS channel.");
    auto channel = desktop::get_unix_domain_socket_channel(
        desktop::kTrayChannel, desktop::kShellSocket, settings_.socket_folder);
    // Only logs on success; a failed channel is returned as it is and reported by channel_failed.
    if (channel) {
      log_info("Attempting to create UserInterfaceClient for gRPC streaming with shell.");
    }
    return channel;
  };
  profile.channel_failed = [](const Error& error) {
    log_error("Failed to connect to shell server: " + error.full() + ".");
  };
  // The first request goes into the slot before the call is made. The success line here therefore
  // comes ahead of the call, while the one in opened follows it.
  profile.before_call = [this] {
    initiate_stream();
    log_info("Shell stream opened successfully.");
  };
  // Runs after fetch_token in an attempt, so the metadata carries the token just stored in token_.
  profile.intercept = [this] { return header_interceptor(token_); };
  profile.open_failed = [](const grpc::Status& status) {
    log_error("Error opening the shell stream: " + desktop::status_text(status));
  };
  profile.opened = [] {
    log_info("Shell stream opened successfully with an initial message!");
    log_info("listen_for_messages function called for ShellStreamManager.");
    log_info("Listening for shell messages asynchronously.");
  };
  profile.on_response = [this](const ShellResponse& response) { on_response(response); };
  profile.on_end = [this](const grpc::Status& status) { on_end(status); };
  profile.headers_timeout = settings_.answer_timeout;
  profile.sleep = env_.sleep;
  // The cycle works on this object's slot_, the same one initiate_stream and add_message send
  // through.
  cycle_ = std::make_unique<desktop::StreamCycle<ShellRequest, ShellResponse>>(slot_,
                                                                               std::move(profile));
  cycle_->start();
}

void ShellStreamManager::stop() {
  if (cycle_) cycle_->stop();
}

int ShellStreamManager::opened_count() const { return cycle_ ? cycle_->opened_count() : 0; }

void ShellStreamManager::initiate_stream() {
  log_info("initiate_stream function called for ShellStreamManager.");
  ShellRequest first;
  auto* metadata = first.mutable_metadata();
  metadata->set_plugin_id(std::string(kPluginId));
  metadata->set_plugin_auth_token("1");
  metadata->set_user_id(desktop::user_id());
  first.mutable_connection_status_request();
  // Sends straight through the slot without the retries of add_message: if there is no sender or
  // the send fails, the request is dropped and just the log line is missing.
  if (auto sender = slot_.get_stream_tx(); sender && sender->send(first)) {
    log_info("Initiated shell stream with connection status message.");
  }
}

void ShellStreamManager::on_response(const ShellResponse& response) {
  log_info("Received shell message: " + desktop::debug_text(response));
  // An error text is logged and goes no further; a response the tray does not take leaves the
  // stream open.
  if (auto error = handle_stream_message(response)) {
    log_error("Error parsing message from shell: " + wm::quoted(*error));
  }
  log_info("Stream stays open, but there are no shell messages right now.");
  log_info("Listening for shell messages asynchronously.");
}

void ShellStreamManager::on_end(const grpc::Status& status) {
  if (status.ok()) {
    log_info("Server closed the shell stream.");
  } else {
    log_error("Error receiving shell message: " + desktop::status_text(status));
  }
  // With the stream gone, the last state from the shell can no longer be relied on, so the icon
  // must not go on showing it, whether the end was orderly or an error.
  update_connection_status(env_, tessel::shared::NotConnected);
  log_info("Shell stream closed.");
  // Lets the next fetch_token log the entry line again, as a new opening begins.
  entering_ = true;
}

// Picks the action by the kind of response that is set. An empty result means the kind is one the
// tray takes, even if its content was defaulted or ignored; a text is returned just for the other
// kinds and for a response with none set. Notifications are shown within this call, so their retry
// pauses hold up its return.
std::optional<std::string> ShellStreamManager::handle_stream_message(
    const ShellResponse& response) {
  log_info("handle_stream_message function called for ShellStreamManager.");
  const std::string label(kClientLabel);
  switch (response.response_case()) {
    case ShellResponse::kConnectionStatusResponse: {
      const auto& message = response.connection_status_response();
      log_info(label + " received a connection status message: " + desktop::debug_text(message));
      // An absent sub-message would read as its default value, so presence is tested before the
      // status is looked at.
      if (!message.has_ozta_plugin_status()) {
        log_error(label +
                  " received a connection status message without OZTA plugin status. "
                  "Defaulting to Not Connected.");
        update_connection_status(env_, tessel::shared::NotConnected);
        return std::nullopt;
      }
      const int value = message.ozta_plugin_status().overall_connection_status();
      // A protobuf enum field can carry numbers the enum does not name, so the range is checked
      // before the cast below. For example, 3 is passed on as a Status, while 4 or -1 is logged
      // and becomes NotConnected.
      if (value < 0 || value > 3) {
        log_error("Invalid connection status value: " + std::to_string(value) +
                  ". Defaulting to Not Connected.");
        update_connection_status(env_, tessel::shared::NotConnected);
        return std::nullopt;
      }
      update_connection_status(env_, static_cast<Status>(value));
      return std::nullopt;
    }
    case ShellResponse::kNotificationMessage: {
      const auto& message = response.notification_message();
      log_info(label + " received a notification message " + desktop::debug_text(message));
      // Title and content come from the shell ready to show, so they are not translated. Without a
      // replace key, this one does not take the place of an earlier notification.
      display_notification(env_, message.title(), message.content(), std::nullopt);
      return std::nullopt;
    }
    case ShellResponse::kArchiveGenerateStatusMessage: {
      const auto& message = response.archive_generate_status_message();
      log_info(label +
               " received a archive generate status message: " + desktop::debug_text(message));
      // Title and body are translation keys, not texts. The suffix is added after translation: if
      // the body translates to "At " and the suffix is /tmp/a.zip, the user reads "At /tmp/a.zip".
      auto notify = [&](std::string_view title, std::string_view body, std::string suffix,
                        std::optional<std::string> file) {
        display_notification(env_, get_translation(env_, title),
                             get_translation(env_, body) + suffix, file);
      };
      // Compared as a plain number, so a value without a case here falls to the default and is
      // passed over without an error.
      switch (static_cast<int>(message.status())) {
        case 0:
          notify("ARCHIVE_GENERATE_STATUS_INITIATE_TITLE", "ARCHIVE_GENERATE_STATUS_INITIATE_BODY",
                 "", std::nullopt);
          break;
        case 1:
          // The path is both the end of the text and the file to reveal, so a completed status
          // without one shows nothing.
          if (message.has_archive_path()) {
            notify("ARCHIVE_GENERATE_STATUS_COMPLETED_TITLE",
                   "ARCHIVE_GENERATE_STATUS_COMPLETED_BODY", message.archive_path(),
                   message.archive_path());
          }
          break;
        case 2:
          notify("ARCHIVE_GENERATE_STATUS_ERRORED_TITLE", "ARCHIVE_GENERATE_STATUS_ERRORED_BODY",
                 "", std::nullopt);
          break;
        default:
          break;
      }
      return std::nullopt;
    }
    // From here on come kinds the tray has no action for. Each has its own case because the text
    // quotes that kind's own message.
    case ShellResponse::kAuthConfigResponse:
      return label + " received unexpected message type from the server!: " +
             desktop::debug_text(response.auth_config_response());
    case ShellResponse::kAuthInitiateRequest:
      return label + " received unexpected message type from the server!: " +
             desktop::debug_text(response.auth_initiate_request());
    case ShellResponse::kAuthStatusResponse:
      return label + " received unexpected message type from the server!: " +
             desktop::debug_text(response.auth_status_response());
    case ShellResponse::kErrorMessage:
      return label + " received unexpected message type from the server!: " +
             desktop::debug_text(response.error_message());
    case ShellResponse::kDisconnectResponse:
      return label + " received unexpected message type from the server!: " +
             desktop::debug_text(response.disconnect_response());
    // Leaves the switch for the text below, as there is no message to quote.
    case ShellResponse::RESPONSE_NOT_SET:
      break;
  }
  return label + " received a response without a message type";
}

// The waits between tries use the environment's clock and block the calling thread.
void ShellStreamManager::add_message(const ShellRequest& request) {
  desktop::add_message(slot_, request, desktop::kTrayAddMessage, env_.sleep);
}

}  // namespace wm::tray
