#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/auth_token.h"
#include "desktop/platform.h"
#include "desktop/stream_core.h"
#include "desktop/tessel_shell_ui.pb.h"
#include "tray/surface.h"

namespace wm::tray {

using ShellRequest = tessel::shell::ShellCommunicationChannelRequest;
using ShellResponse = tessel::shell::ShellCommunicationChannelResponse;

struct ShellStreamSettings {
  std::string socket_folder{desktop::kUserSocketFolder};
  // Bounds the token call's answer and the stream call's response headers.
  std::chrono::milliseconds answer_timeout = desktop::kAnswerTimeout;
};

// The tray's stream to the shell: a new token before every attempt, ConnectionStatusRequest
// first, every response shown (status, notifications, support archives), NotConnected and a new
// stream at once when one ends.
class ShellStreamManager {
 public:
  ShellStreamManager(const TrayEnv& env, desktop::TrayTokenSlot& token,
                     ShellStreamSettings settings = {});
  ~ShellStreamManager();
  ShellStreamManager(const ShellStreamManager&) = delete;
  ShellStreamManager& operator=(const ShellStreamManager&) = delete;

  // INSTANCE: the process's manager with the built-in settings, made on first use.
  static ShellStreamManager& instance();

  // Starts the open/receive/reopen cycle on a thread of its own; it runs until stop().
  void open_stream();
  void stop();

  // Queues `request` on the current stream; retried once a second while there is none, given
  // up after 1001 attempts.
  void add_message(const ShellRequest& request);

  // Acts on one response; the error text for a response the tray does not take.
  std::optional<std::string> handle_stream_message(const ShellResponse& response);

  desktop::SenderSlot<ShellRequest>& slot() { return slot_; }
  int opened_count() const;

 private:
  void initiate_stream();
  void on_response(const ShellResponse& response);
  void on_end(const grpc::Status& status);

  const TrayEnv& env_;
  desktop::TrayTokenSlot& token_;
  ShellStreamSettings settings_;
  desktop::SenderSlot<ShellRequest> slot_{"ShellStreamManager"};
  std::unique_ptr<desktop::StreamCycle<ShellRequest, ShellResponse>> cycle_;
  // The entry line of open_stream comes at the start and after each stream's end, not for every
  // retry within one opening.
  bool entering_ = true;
};

}  // namespace wm::tray
