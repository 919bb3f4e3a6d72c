/*
 * Fetches the plugin's auth token from the shell, keeps it, and puts it into the metadata of
 * outgoing calls. retrieve_auth_token repeats get_plugin_token over a Unix socket until it
 * succeeds and leaves the result in a TrayTokenSlot; TokenSlot instead gets its token handed in by
 * a setter. Both slots guard the token with a mutex and give out copies. header_interceptor reads
 * the token through its profile, so it does not depend on either slot.
 */
#include "desktop-shared/auth_token.h"

#include <grpcpp/client_context.h>
#include <uuid/uuid.h>

#include <thread>

#include "common/text_form.h"
#include "contracts/status_text.h"
#include "desktop-shared/channel.h"
#include "desktop-shared/json_log.h"
#include "desktop-shared/tessel_user_shell.grpc.pb.h"

namespace wm::desktop {

void real_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::string user_id() {
  // Made once, on the first call, and the same for the rest of the process; initialisation of a
  // function static is thread-safe. A restart gives a new id.
  static const std::string id = [] {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // A UUID in text form has 36 characters, plus the closing NUL.
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text);
  }();
  return id;
}

void TokenSlot::set_auth_token(std::string token) {
  log_info("set_auth_token function called.");
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  log_info("Successfully set the auth token.");
}

std::string TokenSlot::get_auth_token() {
  log_info("get_auth_token function called.");
  std::lock_guard lock(mutex_);
  return token_;
}

void TrayTokenSlot::retrieve(const std::function<std::string()>& fetch) {
  // The exclusive lock is held for the whole fetch, retries included, so readers wait for the new
  // token instead of getting the old one. `fetch` must therefore not read this slot itself.
  std::unique_lock lock(mutex_);
  token_ = fetch();
}

// Polls instead of blocking on the lock, with a log line and a pause after each failed try. There
// is no limit on the tries: the caller stays here for as long as retrieve holds the lock. If no
// retrieve has begun, the slot's present content comes back at once.
std::string TrayTokenSlot::get_auth_token_sync() {
  log_info("get_auth_token_sync function called.");
  for (;;) {
    if (std::shared_lock lock(mutex_, std::try_to_lock); lock.owns_lock()) return token_;
    log_error("Unable to immediately acquire read lock on auth token, will try again in " +
              std::to_string(kRetryPause.count()) + "ms: WouldBlock");
    sleep_(kRetryPause);
  }
}

// Accepts tab and the printable ASCII range 0x20 to 0x7E. A line feed or any byte of a non-ASCII
// character fails; an empty value passes.
bool is_header_text(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

tl::expected<Metadata, grpc::Status> header_interceptor(const InterceptorProfile& profile) {
  // The request carries nothing of ours yet, so the token cannot reach this line.
  log_info(
      "header_interceptor function called with req: Request { metadata: MetadataMap { "
      "headers: {} }, message: Streaming, extensions: Extensions }");
  Metadata metadata;
  metadata.emplace_back("plugin-id", std::string(profile.plugin_id));
  // Read anew for each call, so a token replaced in the meantime is used from the next call on.
  const std::string token = profile.read_token();
  // The status describes the problem without quoting the value, so the token does not reach a log
  // through it.
  if (!is_header_text(token)) {
    return tl::unexpected(grpc::Status(
        grpc::StatusCode::INTERNAL,
        "the plugin token holds a byte that header text cannot carry; the call was not made"));
  }
  metadata.emplace_back("authorization", "Bearer " + token);
  metadata.emplace_back("user-id", user_id());
  return metadata;
}

// Makes a single attempt and returns the failure as a status; repeating is left to
// retrieve_auth_token.
tl::expected<std::string, grpc::Status> get_plugin_token(
    const std::shared_ptr<grpc::Channel>& channel, const TokenRequest& request,
    std::chrono::milliseconds timeout) {
  tessel::user::shell::PluginTokenRequest message;
  message.set_plugin_id(request.plugin_id);
  message.set_plugin_name(request.plugin_name);
  tessel::user::shell::PluginTokenResponse response;
  grpc::ClientContext context;
  // A shell that never answers must not hold the stream back for ever.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  auto stub = tessel::user::shell::AuthService::NewStub(channel);
  const grpc::Status status = stub->GetPluginToken(&context, message, &response);
  if (!status.ok()) return tl::unexpected(status);
  return response.plugin_auth_token();
}

// Returns only once a token has arrived. Each round opens a new channel, and a failure at any
// stage is logged and followed by kRetryPause. All of it runs inside slot.retrieve, so
// get_auth_token_sync keeps polling meanwhile.
void retrieve_auth_token(TrayTokenSlot& slot, const TrayTokenSettings& settings) {
  log_info("retrieve_auth_token function called.");
  slot.retrieve([&] {
    for (;;) {
      log_info("Attempting to open UDS channel with Shell to retrieve auth token.");
      auto channel =
          get_unix_domain_socket_channel(kTrayChannel, kShellSocket, settings.socket_folder);
      if (!channel) {
        log_error("Failed to connect to server while retrieving auth token: " +
                  channel.error().full() + ".");
        settings.sleep(kRetryPause);
        continue;
      }
      auto grpc_channel = channel->ready();
      // A channel that does not become ready is turned into an UNAVAILABLE status, so that it
      // shares the retry branch below with a failed call.
      auto token = grpc_channel
                       ? get_plugin_token(*grpc_channel, settings.request, settings.timeout)
                       : tl::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                     grpc_channel.error().full()));
      if (!token) {
        log_error("Failed to set auth token: " + status_text(token.error()));
        settings.sleep(kRetryPause);
        continue;
      }
      log_info("Successfully set auth token.");
      return std::move(*token);
    }
  });
}

// Shorter than CallStatus::text(): details and metadata are left out.
std::string status_text(const grpc::Status& status) {
  return "status: " + std::string(contracts::code_name(status.error_code())) +
         ", message: " + wm::quoted(status.error_message());
}

}  // namespace wm::desktop
