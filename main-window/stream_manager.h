#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/auth_token.h"
#include "desktop/platform.h"
#include "desktop/stream_core.h"
#include "desktop/tessel_shell_ui.pb.h"

namespace wm::main_window {

using Request = tessel::shell::ShellCommunicationChannelRequest;
using Response = tessel::shell::ShellCommunicationChannelResponse;

// The token slot of this program: what the shell last handed out, "" before that.
void set_auth_token(std::string token);
std::string get_auth_token();

// Metadata of every request this program queues: its plugin id, a present empty token and the
// process's user id.
tessel::shell::PluginMetadata request_metadata();

struct StreamSettings {
  std::string socket_folder{desktop::kUserSocketFolder};
  // Bounds the token call's answer and the stream call's response headers.
  std::chrono::milliseconds answer_timeout = desktop::kAnswerTimeout;
  desktop::Sleep sleep = desktop::real_sleep;
};

// The program's one stream to the shell: a new token before every attempt, the first request,
// every response turned into a page event, and a new stream at once when one ends.
class StreamManager {
 public:
  explicit StreamManager(StreamSettings settings = {});
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // INSTANCE: the process's manager with the built-in settings, made on first use.
  static StreamManager& instance();

  // Starts the open/receive/reopen cycle on a thread of its own; it runs until stop().
  void open_stream();
  void stop();

  // Queues `request` on the current stream; retried once a second while there is none, given
  // up after 1000 attempts. The caller learns nothing of the outcome.
  void add_message(const Request& request);

  // Turns one response into its page event; the error text for a response this program does
  // not take.
  std::optional<std::string> handle_stream_message(const Response& response);

  desktop::SenderSlot<Request>& slot() { return slot_; }
  int opened_count() const;

 private:
  bool send_plugin_auth_token_request();
  void initiate_stream();
  void listen_for_messages();
  void on_response(const Response& response);
  void on_end(const grpc::Status& status);

  StreamSettings settings_;
  desktop::SenderSlot<Request> slot_{"StreamManager"};
  std::unique_ptr<desktop::StreamCycle<Request, Response>> cycle_;
  std::atomic<bool> stopping_{false};
  // The cycle's open_stream entry line is logged at its start and after each stream's end, not
  // for every retry.
  bool entering_ = true;
};

}  // namespace wm::main_window
