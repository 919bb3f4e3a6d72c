#pragma once

#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "contracts/message_text.h"
#include "desktop/auth_token.h"
#include "desktop/bidi_call.h"
#include "desktop/json_log.h"
#include "desktop/stream_queue.h"
#include "uds/channel.h"

namespace wm::desktop {

inline constexpr size_t kRequestQueueRoom = 10;

// A stream that ends this soon after opening is reopened only after a pause, doubling from the
// first to the longest; one that lasted longer resets the pause and is reopened at once.
inline constexpr std::chrono::milliseconds kShortLivedStream{10'000};
inline constexpr std::chrono::milliseconds kFirstReopenPause{1000};
inline constexpr std::chrono::milliseconds kLongestReopenPause{30'000};

// The pause before reopening an ended stream: a shell that ends every stream at once must not
// have us reopen it (and log, and notify) many times a second.
class ReopenPacing {
 public:
  std::chrono::milliseconds after(std::chrono::steady_clock::duration lasted) {
    if (lasted >= kShortLivedStream) {
      next_ = kFirstReopenPause;
      return std::chrono::milliseconds::zero();
    }
    const auto pause = next_;
    next_ = std::min(next_ * 2, kLongestReopenPause);
    return pause;
  }

 private:
  std::chrono::milliseconds next_ = kFirstReopenPause;
};

// The log text of a contract message.
inline std::string debug_text(const google::protobuf::Message& message) {
  return text_form(message, EnumText::Name);
}

// The current stream's sender, or none. Replacing it releases the old sender outside the lock,
// so a last sender's queue closes without the slot held.
template <class T>
class SenderSlot {
 public:
  // The entry lines name the stream manager: " function called for StreamManager." etc.
  explicit SenderSlot(std::string manager) : manager_(std::move(manager)) {}

  void set_stream_tx(std::optional<Sender<T>> sender) {
    log_info("set_stream_tx function called for " + manager_ + ".");
    {
      std::lock_guard lock(mutex_);
      std::swap(sender_, sender);
    }
  }

  std::optional<Sender<T>> get_stream_tx() {
    log_info("get_stream_tx function called for " + manager_ + ".");
    std::lock_guard lock(mutex_);
    return sender_;
  }

  // The thread that reads the streams and alone replaces the sender.
  void set_stream_thread(std::thread::id id) {
    std::lock_guard lock(mutex_);
    stream_thread_ = id;
  }
  bool on_stream_thread() {
    std::lock_guard lock(mutex_);
    return stream_thread_ == std::this_thread::get_id();
  }

 private:
  std::string manager_;
  std::mutex mutex_;
  std::optional<Sender<T>> sender_;
  std::thread::id stream_thread_;
};

// What differs between the programs' add_message.
struct AddMessageProfile {
  std::string_view entry_line;
  // Failed attempts before the request is dropped: 1000 in the main window, 1001 in the tray.
  int max_attempts;
};
inline constexpr AddMessageProfile kMainWindowAddMessage{
    "add_message function called for StreamManager.", 1000};
inline constexpr AddMessageProfile kTrayAddMessage{"add_message function called.", 1001};

// Queues `request` on the current stream, trying once a second while there is none or its queue
// is closed; a wait for room in the queue is not a failed attempt. On the stream's own thread (a
// reply to a response) it is tried once: that stream is the one it answers, and waiting there
// would keep the ended stream from being replaced.
template <class T>
void add_message(SenderSlot<T>& slot, const T& request, const AddMessageProfile& profile,
                 const Sleep& sleep = real_sleep) {
  log_info(profile.entry_line);
  const bool reply = slot.on_stream_thread();
  for (int attempts = 0;;) {
    const std::string text = debug_text(request);
    log_info("Attempting to send message: " + text + ".");
    auto sender = slot.get_stream_tx();
    if (sender && sender->send(request)) {
      log_info("Successfully added message.");
      return;
    }
    if (reply) {
      log_error("Dropped a reply whose stream has ended: " + text + ".");
      return;
    }
    if (sender) {
      log_error("Failed to add message with error: " + text + ".");
    } else {
      log_info("The stream/tx is not open!");
    }
    if (++attempts >= profile.max_attempts) {
      log_info("Maximum retry count reached. Unable to add message.");
      return;
    }
    sleep(kRetryPause);
  }
}

// How one stream attempt ended before it opened.
enum class OpenFailure { Token, Channel, Call };

// The steps and texts of one program's stream, around the common cycle: fetch a token, connect,
// make a queue and put its sender in the slot, queue the first request, call, and once the
// response headers are in hand the responses (each handled before the next is read) and the end
// to the profile; reopen after an end as ReopenPacing says, after a 1 s pause after any failure
// to open. Every wait of the cycle's thread ends at stop().
template <class Request, class Response>
struct StreamProfile {
  std::string method;
  // Fetches and stores a token; false (having logged why) pauses and starts over.
  std::function<bool()> fetch_token;
  std::function<Result<uds::Channel>()> open_channel;
  std::function<void(const Error&)> channel_failed;
  // Runs after the new sender is in the slot, before the call (the first request goes here).
  std::function<void()> before_call;
  std::function<tl::expected<Metadata, grpc::Status>()> intercept;
  std::function<void(const grpc::Status&)> open_failed;
  std::function<void()> opened;
  std::function<void(const Response&)> on_response;
  // OK: the shell ended the stream; otherwise it failed. The slot is emptied after it.
  std::function<void(const grpc::Status&)> on_end;
  std::chrono::milliseconds headers_timeout = kAnswerTimeout;
  Sleep sleep = real_sleep;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

template <class Request, class Response>
class StreamCycle {
 public:
  StreamCycle(SenderSlot<Request>& slot, StreamProfile<Request, Response> profile)
      : slot_(slot), profile_(std::move(profile)) {}
  ~StreamCycle() { stop(); }

  // Runs the cycle on a thread of its own until stop().
  void start() {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  // Ends the cycle: the open call is cancelled and the thread joined.
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    {
      std::lock_guard lock(mutex_);
      if (stop_requests_) stop_requests_();
      if (call_) call_cancel_();
    }
    thread_.join();
  }

  // Streams opened so far.
  int opened_count() const { return opened_.load(); }

 private:
  void pause(const std::stop_token& stop) {
    if (!stop.stop_requested()) profile_.sleep(kRetryPause);
  }

  void run(std::stop_token stop) {
    StopScope scope(stop);
    slot_.set_stream_thread(std::this_thread::get_id());
    while (!stop.stop_requested()) {
      if (!profile_.fetch_token()) {
        pause(stop);
        continue;
      }
      auto channel = profile_.open_channel();
      if (!channel) {
        profile_.channel_failed(channel.error());
        pause(stop);
        continue;
      }
      auto [sender, receiver] = make_queue<Request>(kRequestQueueRoom);
      auto shared_receiver = std::make_shared<Receiver<Request>>(std::move(receiver));
      slot_.set_stream_tx(std::move(sender));
      profile_.before_call();
      if (attempt(stop, *channel, shared_receiver)) {
        slot_.set_stream_tx(std::nullopt);
        const auto pause = pacing_.after(profile_.now() - opened_at_);
        if (pause.count() > 0 && !stop.stop_requested()) {
          log_info("The stream ended soon after it opened; opening it again in " +
                   std::to_string(pause.count()) + " ms.");
          profile_.sleep(pause);
        }
        continue;
      }
      pause(stop);
    }
  }

  // One call; true when it opened (and has ended since), false when it failed to open.
  bool attempt(const std::stop_token& stop, const uds::Channel& channel,
               const std::shared_ptr<Receiver<Request>>& receiver) {
    auto metadata = profile_.intercept();
    if (!metadata) {
      profile_.open_failed(metadata.error());
      return false;
    }
    auto grpc_channel = channel.ready();
    if (!grpc_channel) {
      // What the generated clients' readiness check answers.
      profile_.open_failed(grpc::Status(grpc::StatusCode::UNKNOWN,
                                        "Service was not ready: " + grpc_channel.error().full()));
      return false;
    }
    auto next_request = [receiver]() -> std::optional<std::string> {
      auto request = receiver->receive();
      if (!request) return std::nullopt;
      return request->SerializeAsString();
    };
    auto stop_requests = [receiver] { receiver->close(); };
    auto call = std::make_shared<BidiCall<Response>>(
        *grpc_channel,
        RawBidiCall::Options{profile_.method, std::move(*metadata), profile_.headers_timeout},
        next_request, stop_requests);
    {
      std::lock_guard lock(mutex_);
      call_ = call;
      stop_requests_ = stop_requests;
      call_cancel_ = [call] { call->abort(grpc::Status(grpc::StatusCode::CANCELLED, "stopped")); };
      if (stop.stop_requested()) call_cancel_();
    }
    const bool was_opened = run_call(*call);
    {
      std::lock_guard lock(mutex_);
      call_.reset();
      stop_requests_ = nullptr;
      call_cancel_ = nullptr;
    }
    return was_opened;
  }

  bool run_call(BidiCall<Response>& call) {
    if (auto failed = call.wait_open(); failed && !failed->ok()) {
      profile_.open_failed(*failed);
      return false;
    }
    // An OK end without headers (trailers only) is a stream that opened and ended at once.
    opened_at_ = profile_.now();
    ++opened_;
    profile_.opened();
    for (;;) {
      auto item = call.next();
      if (auto* response = std::get_if<Response>(&item)) {
        profile_.on_response(*response);
        continue;
      }
      // A rejection with trailers only never gets here (the library reports no headers for
      // it); a stream that had its headers and then failed, even before any response, ended.
      profile_.on_end(std::get<grpc::Status>(item));
      return true;
    }
  }

  SenderSlot<Request>& slot_;
  StreamProfile<Request, Response> profile_;
  std::jthread thread_;
  std::mutex mutex_;
  std::shared_ptr<BidiCall<Response>> call_;
  std::function<void()> stop_requests_;
  std::function<void()> call_cancel_;
  std::atomic<int> opened_{0};
  // The cycle thread's own.
  ReopenPacing pacing_;
  std::chrono::steady_clock::time_point opened_at_;
};

}  // namespace wm::desktop
