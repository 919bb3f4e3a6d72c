// The per-user broker's messages on the tray's stream: any bytes either fail to parse or get
// handled, never a crash; a synchronous message gets exactly one reply, with its message id,
// carrying an error exactly when the handling reported one.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/stream_queue.h"
#include "tray/app.h"
#include "tray/fuzz_env.h"
#include "tray/tmb_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::tray;
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  // The tray's own payload reader and notification display, over a surface that shows nothing;
  // the token and the stream's metadata are not reached while handling a message.
  static TmbStreamManager* const manager = [] {
    TmbHost host = broker_host(fuzz_tray().env);
    host.retrieve_auth_token = [] { return true; };
    return new TmbStreamManager(std::move(host), {.sleep = [](std::chrono::milliseconds) {}});
  }();
  BrokerMessage message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto [sender, receiver] = wm::desktop::make_queue<BrokerRequest>(10);
  manager->slot().set_stream_tx(sender);
  const auto error = manager->handle_stream_message(message);
  manager->slot().set_stream_tx(std::nullopt);
  { auto gone = std::move(sender); }
  auto reply = receiver.receive();
  if (reply.has_value() != message.has_synchronous_message()) std::abort();
  if (!reply) return 0;
  const auto& response = reply->synchronous_message_response();
  if (response.message_id() != message.synchronous_message().tmb_metadata().message_id())
    std::abort();
  if (response.message_response_payload().has_error_info() != error.has_value()) std::abort();
  if (receiver.receive()) std::abort();
  return 0;
}
