/*
 * Fetches the token that a shell hands out and puts it into outgoing call metadata, with waits
 * that a stop request can cut short. A StopScope installs a stop token in a thread-local variable,
 * which the sleeps, the lock loops and the token call consult without taking it as a parameter.
 * retrieve_auth_token connects first, then has TrayTokenSlot::retrieve run get_plugin_token under
 * the write lock, while get_auth_token_sync polls that same lock and so waits out a fetch in
 * progress. header_interceptor turns what the profile's reader returns into metadata or an
 * INTERNAL status.
 */
#include "desktop/auth_token.h"

#include <grpcpp/client_context.h>
#include <uuid/uuid.h>

#include <condition_variable>
#include <thread>
#include <utility>

#include "common/text_form.h"
#include "contracts/status_text.h"
#include "desktop/channel.h"
#include "desktop/json_log.h"
#include "desktop/tessel_user_shell.grpc.pb.h"

namespace wm::desktop {

namespace {

thread_local std::stop_token this_thread_stop;

}  // namespace

// The earlier token is kept, so scopes nest: leaving an inner one gives the thread back the outer
// one's token. A scope must end on the thread that made it, because both steps touch that thread's
// own variable.
StopScope::StopScope(std::stop_token token) : previous_(std::exchange(this_thread_stop, token)) {}

StopScope::~StopScope() { this_thread_stop = std::move(previous_); }

std::stop_token current_stop_token() { return this_thread_stop; }

bool stop_requested() { return this_thread_stop.stop_requested(); }

void real_sleep(std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate never holds and nothing notifies, so a spurious wake-up goes back to waiting;
  // the wait ends when the duration has passed or a stop is requested, at once if it already was.
  woken.wait_for(lock, this_thread_stop, duration, [] { return false; });
}

std::string user_id() {
  // A function-local static is initialised once even if several threads arrive together, so they
  // all get the same id.
  static const std::string id = [] {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of UUID text plus the terminating zero.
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

bool TrayTokenSlot::retrieve(const std::function<std::optional<std::string>()>& fetch) {
  // Deferred so that the loop below does the locking. The lock is then held until return, so
  // `fetch` must not lock this slot itself.
  std::unique_lock lock(mutex_, std::defer_lock);
  // In steps, so that a stop ends the wait behind another stream's retrieval.
  while (!lock.try_lock_for(std::chrono::milliseconds(100))) {
    if (stop_requested()) return false;
  }
  auto token = fetch();
  if (!token) return false;
  token_ = std::move(*token);
  return true;
}

std::string TrayTokenSlot::get_auth_token_sync() {
  log_info("get_auth_token_sync function called.");
  for (;;) {
    // The shared lock lives as long as this if statement: the token is copied under it, and after
    // a failed try nothing is held during the sleep.
    if (std::shared_lock lock(mutex_, std::try_to_lock); lock.owns_lock()) return token_;
    log_error("Unable to immediately acquire read lock on auth token, will try again in " +
              std::to_string(kRetryPause.count()) + "ms: WouldBlock");
    sleep_(kRetryPause);
    if (stop_requested()) return {};
  }
}

bool is_header_text(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // A newline (0x0A) or a byte of a multi-byte UTF-8 character (0x80 and up) fails; an empty
    // text passes.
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
  const std::string token = profile.read_token();
  if (!is_header_text(token)) {
    return tl::unexpected(grpc::Status(
        grpc::StatusCode::INTERNAL,
        "the plugin token holds a byte that header text cannot carry; the call was not made"));
  }
  metadata.emplace_back("authorization", "Bearer " + token);
  metadata.emplace_back("user-id", user_id());
  return metadata;
}

tl::expected<std::string, grpc::Status> get_plugin_token(
    const std::shared_ptr<grpc::Channel>& channel, const TokenRequest& request,
    std::chrono::milliseconds timeout) {
  tessel::user::shell::PluginTokenRequest message;
  message.set_plugin_id(request.plugin_id);
  message.set_plugin_name(request.plugin_name);
  tessel::user::shell::PluginTokenResponse response;
  grpc::ClientContext context;
  // A shell that never answers must not hold the stream back for ever, nor a quit at all.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  // Declared after `context` so that it is destroyed first: its destructor waits for a callback
  // running on another thread, so TryCancel cannot touch a dead context. If the token is already
  // stopped, the callback runs right here.
  std::stop_callback cancel(current_stop_token(), [&context] { context.TryCancel(); });
  auto stub = tessel::user::shell::AuthService::NewStub(channel);
  const grpc::Status status = stub->GetPluginToken(&context, message, &response);
  if (!status.ok()) return tl::unexpected(status);
  return response.plugin_auth_token();
}

bool retrieve_auth_token(TrayTokenSlot& slot, const TrayTokenSettings& settings) {
  log_info("retrieve_auth_token function called.");
  while (!stop_requested()) {
    log_info("Attempting to open UDS channel with Shell to retrieve auth token.");
    // Connected before the slot is taken: a connect can take its whole time-out.
    auto channel =
        get_unix_domain_socket_channel(kTrayChannel, kShellSocket, settings.socket_folder);
    if (!channel) {
      log_error("Failed to connect to server while retrieving auth token: " +
                channel.error().full() + ".");
      settings.sleep(kRetryPause);
      continue;
    }
    auto grpc_channel = channel->ready();
    // Tells the two false results of retrieve() apart: set when the fetch ran and failed, still
    // empty when a stop ended the wait for the lock and the fetch never ran.
    std::optional<grpc::Status> failed;
    const bool stored = slot.retrieve([&]() -> std::optional<std::string> {
      // A channel that is not ready becomes an UNAVAILABLE status, so it takes the same log, pause
      // and retry path as a failed call.
      auto token = grpc_channel
                       ? get_plugin_token(*grpc_channel, settings.request, settings.timeout)
                       : tl::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                     grpc_channel.error().full()));
      if (!token) {
        failed = token.error();
        return std::nullopt;
      }
      return std::move(*token);
    });
    if (stored) {
      log_info("Successfully set auth token.");
      return true;
    }
    if (!failed) return false;
    log_error("Failed to set auth token: " + status_text(*failed));
    settings.sleep(kRetryPause);
  }
  return false;
}

std::string status_text(const grpc::Status& status) {
  return "status: " + std::string(contracts::code_name(status.error_code())) +
         ", message: " + wm::quoted(status.error_message());
}

}  // namespace wm::desktop
