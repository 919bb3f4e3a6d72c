#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace wm::desktop {

// Waits; the programs sleep for real, tests pass a fast one.
using Sleep = std::function<void(std::chrono::milliseconds)>;
// Ends early once this thread's stop token (below) is stopped.
void real_sleep(std::chrono::milliseconds duration);

// Gives this thread a stop token for as long as the scope lives: every wait on the thread (sleeps,
// lock waits, connects, token calls) returns early once it is stopped, so quitting never hangs.
class StopScope {
 public:
  explicit StopScope(std::stop_token token);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};
// This thread's stop token; one that never stops outside a StopScope.
std::stop_token current_stop_token();
bool stop_requested();

inline constexpr std::chrono::milliseconds kRetryPause{1000};
// How long a GetPluginToken call, and a stream's response headers, may take.
inline constexpr std::chrono::milliseconds kAnswerTimeout{30'000};

// This process's user id: a random version-4 UUID, lower-case with hyphens, made on first use.
std::string user_id();

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The main window program's token slot: a text behind a mutex, empty until set.
class TokenSlot {
 public:
  void set_auth_token(std::string token);
  std::string get_auth_token();

 private:
  std::mutex mutex_;
  std::string token_;
};

// The tray's token slot: a readers-writer lock held for writing while a token is fetched;
// readers try once and otherwise sleep 1 s per try.
class TrayTokenSlot {
 public:
  explicit TrayTokenSlot(Sleep sleep = real_sleep) : sleep_(std::move(sleep)) {}
  // Holds the write side for as long as `fetch` runs and stores what it returns; none (the
  // thread was stopped) keeps the stored token. False when stopped before or during it.
  bool retrieve(const std::function<std::optional<std::string>()>& fetch);
  // Empty once this thread is stopped.
  std::string get_auth_token_sync();

 private:
  Sleep sleep_;
  std::shared_timed_mutex mutex_;
  std::string token_;
};

// What differs between the programs' interceptors.
struct InterceptorProfile {
  std::string_view plugin_id;
  // The slot's reader (it logs its own line).
  std::function<std::string()> read_token;
};

// True when every byte is a tab or visible ASCII (0x20 to 0x7E): what header text allows.
bool is_header_text(std::string_view value);

// The call metadata "plugin-id", "authorization" ("Bearer " + token, read now) and "user-id", in
// that order, after the entry line (which never holds the token). A token that is not header
// text fails INTERNAL: the call must not leave with a changed token.
tl::expected<Metadata, grpc::Status> header_interceptor(const InterceptorProfile& profile);

// One GetPluginToken call on `channel` with no metadata; the token, or the call's status.
struct TokenRequest {
  std::string plugin_id;
  std::string plugin_name;
};
tl::expected<std::string, grpc::Status> get_plugin_token(
    const std::shared_ptr<grpc::Channel>& channel, const TokenRequest& request,
    std::chrono::milliseconds timeout = kAnswerTimeout);

// The tray's retrieval: tries a fresh channel to the shell and a GetPluginToken call every second
// until one succeeds, holding the slot for writing across each call but never across a connect
// (a shell that does not accept must not stall the other stream's token reads). False when this
// thread was stopped first.
struct TrayTokenSettings {
  std::string socket_folder;
  TokenRequest request;
  std::chrono::milliseconds timeout = kAnswerTimeout;
  Sleep sleep = real_sleep;
};
bool retrieve_auth_token(TrayTokenSlot& slot, const TrayTokenSettings& settings);

// "status: Internal, message: \"..\"", the debug form of a status in log lines.
std::string status_text(const grpc::Status& status);

}  // namespace wm::desktop
