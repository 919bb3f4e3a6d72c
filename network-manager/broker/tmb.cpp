/*
 * Keeps a streaming call open to the message broker, answers the synchronous messages that arrive
 * on it, and opens it again after it ends. The launcher starts a thread per task; the thread takes
 * the slot's mutex and runs a loop in which each round gets a token, connects, reads until the
 * stream ends, then waits before trying again. A stop request reaches down through these layers to
 * the gRPC call and cancels it. Connecting has to come before receiving, which fails without a
 * client.
 */
#include "network-manager/broker/tmb.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <thread>

#include "common/stop_wait.h"
#include "common/text_form.h"
#include "contracts/message_broker.grpc.pb.h"
#include "contracts/message_text.h"
#include "contracts/status_text.h"
#include "network-manager/broker/broker_dispatch.h"
#include "network-manager/client/shell_stubs.h"
#include "plugin-lib/logging.h"

namespace wm::nm::server {
namespace {

namespace broker = tessel::message_broker;

constexpr std::string_view kTarget = "vosk_qmx_plugin_network_manager::server::tmb";

// Status { code: .., message: .., details: .., metadata: .., source: None }, empty parts left out.
std::string status_debug(const contracts::CallStatus& status) {
  StructText text("Status");
  text.field("code", contracts::code_name(status.code));
  if (!status.message.empty()) text.field("message", wm::quoted(status.message));
  if (!status.details.empty()) text.field("details", quoted_bytes(status.details));
  if (!status.metadata.empty()) text.field("metadata", contracts::metadata_text(status.metadata));
  text.field("source", "None");
  return text.finish();
}

// Searches the lower-cased text of the status, so "Broken Pipe" matches as well. The unsigned char
// parameter matters: tolower is undefined for negative values, which plain char can give for bytes
// above 127.
bool ends_stream(const contracts::CallStatus& status) {
  std::string text = status.text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("broken pipe") != std::string::npos ||
         text.find("stream closed") != std::string::npos;
}

void log_stream_end() {
  WM_LOG(kDebug, kTarget, "Received message from message broker: None.");
  WM_LOG(kDebug, kTarget, "Receive channel closed.");
}

}  // namespace

Result<> TmbServer::receive_channel(const std::optional<std::string>& token, std::stop_token cancel,
                                    const RouteRequestOptions& options) {
  if (!client_) return fail("must connect to TMB prior to serving requests.");
  if (!token) return fail("Auth token from context must be present");
  // The call is never opened without its credential.
  auto credential = client::bearer_metadata(*token);
  if (!credential) return fail(credential.error());

  constexpr std::string_view kRegisterError = "Error registering TMB Receive Channel";
  auto channel = client_->ready();
  // A channel that isn't ready is worded as an UNKNOWN status under the same context as a refused
  // call, so both read alike to whoever gets the error.
  if (!channel) {
    const contracts::CallStatus not_ready{
        grpc::StatusCode::UNKNOWN, "Service was not ready: " + channel.error().full(), {}, {}};
    return fail(Error(not_ready.text()).context(std::string(kRegisterError)));
  }

  grpc::ClientContext context;
  // gRPC sends this metadata when the call starts, so it has to be in the context before
  // ReceiveChannel is called.
  for (const auto& [name, value] : *credential) context.AddMetadata(name, value);
  // Read blocks until the broker sends something, so cancelling the call is what wakes this thread
  // on a stop. If the stop came earlier, the callback runs right here. It is declared after the
  // context and so destroyed first, which keeps it from touching a context that is gone.
  std::stop_callback cancel_call(cancel, [&context] { context.TryCancel(); });
  auto stub = broker::TesselMessageBroker::NewStub(*channel);
  auto stream = stub->ReceiveChannel(&context);

  // A refusal ends the call before anything arrives; a failure later is the stream's.
  bool received_any = false;
  broker::ReceiveChannelServerMessage message;
  while (stream->Read(&message)) {
    received_any = true;
    WM_LOG(kDebug, kTarget,
           "Received message from message broker: Some(" + text_form(message) + ").");
    if (message.has_subscription_message()) {
      WM_LOG(kDebug, kTarget, "Subscription not implemented");
      continue;
    }
    // Any other kind of message gets no reply; reading goes on with the next one.
    if (!message.has_synchronous_message()) continue;

    broker::ReceiveChannelClientMessage reply;
    *reply.mutable_synchronous_message_response() =
        handle_synchronous_message(message.synchronous_message(), token, options);
    // A request being handled when the task is stopped gets no reply.
    if (cancel.stop_requested()) break;
    // Requests are handled on the reading thread, one at a time, so replies leave in the order the
    // requests came. After a failed write the reply is dropped and the loop goes on to Read, which
    // ends it once the stream has nothing more.
    if (stream->Write(reply)) {
      WM_LOG(kInfo, kTarget, "Sent response back to sender.");
    } else if (!cancel.stop_requested()) {
      WM_LOG(kError, kTarget,
             "Failed to send response back to sender: SendError { kind: Disconnected }");
    }
  }
  // Finish waits for the end of the call. After the break above this can't hang, because the stop
  // that caused it also cancels the call.
  const grpc::Status status = stream->Finish();
  client_->note_status(*channel, status);
  // Tested before the status, because a cancelled call ends with an error status that would
  // otherwise be logged as a failure of the stream.
  if (cancel.stop_requested()) return fail("TMB receive channel cancelled");
  if (status.ok()) {
    log_stream_end();
    return {};
  }
  const contracts::CallStatus failed = contracts::call_status(status, context);
  if (!received_any) return fail(failed.error().context(std::string(kRegisterError)));
  WM_LOG(kError, kTarget, "Error receiving message: " + status_debug(failed));
  if (ends_stream(failed)) {
    WM_LOG(kError, kTarget, "Receive channel closed with TMB because of broken pipe");
    return fail(failed.text());
  }
  // Any other read error is not the end in itself, but this stream has nothing more to read.
  log_stream_end();
  return {};
}

Result<> TmbServer::serve(const std::optional<std::string>& token, std::stop_token cancel,
                          const BrokerOptions& options) {
  WM_LOG(kInfo, kTarget, "TMB server initialization started");
  // Each round connects afresh, so a broker that was restarted is found again on the next try.
  if (auto connected = connect(options.socket_folder); !connected) return connected;
  WM_LOG(kInfo, kTarget, "TMB server initialized");
  auto received = receive_channel(
      token, cancel, {options.routes_uri, options.socket_folder, options.call_deadline});
  // The caller reports a cancellation.
  if (cancel.stop_requested()) return received;
  // Reconnecting at once after a clean end would spin while the broker keeps ending streams.
  if (received) received = fail("Receive channel closed by TMB.");
  WM_LOG(kError, kTarget, "TMB initialization failed: " + received.error().message());
  return received;
}

void TmbServer::run(const BrokerTokenSource& tokens, std::stop_token cancel,
                    const BrokerOptions& options) {
  bool refused = false;
  for (;;) {
    if (cancel.stop_requested()) break;
    // The token is asked for again in each round, and the source is told whether the last round
    // ended as unauthenticated, so it can act on a refused token. The first round passes false.
    auto served = serve(tokens(refused), cancel, options);
    refused = !served && served.error().is(ErrorKind::kUnauthenticated);
    // A stop during serve leaves here, before its error could be logged as a failed attempt.
    if (cancel.stop_requested()) break;
    WM_LOG(kError, kTarget,
           "Failed to create receive channel with TMB, attempting again in 10 seconds: " +
               served.error().message());
    // False means the stop came during the wait. This path logs its own line and returns, skipping
    // the general one after the loop.
    if (!wm::sleep_for(cancel, options.retry_delay)) {
      WM_LOG(kInfo, kTarget, "TMB server was terminated during retry delay.");
      return;
    }
  }
  WM_LOG(kInfo, kTarget, "TMB server was terminated.");
}

void run_broker_task(TmbServerSlot& slot, const BrokerTokenSource& tokens, std::stop_token cancel,
                     const BrokerOptions& options) {
  // Held for as long as the server runs, so a second task on the same slot waits for the first to
  // end. Its own stop is not noticed during that wait; once it has the lock, run() sees the stop
  // and returns.
  std::lock_guard lock(slot.mutex);
  slot.server.run(tokens, cancel, options);
}

namespace {

// The launcher's threads. A task ends on its caller's token or when the launcher goes.
class BrokerTasks {
 public:
  ~BrokerTasks() {
    std::lock_guard lock(mutex_);
    // Asking each thread to stop before joining any lets them wind down side by side. Clearing the
    // list alone would stop and join them one after another.
    for (Task& task : tasks_) task.thread.request_stop();
    // Each jthread joins as it is destroyed.
    tasks_.clear();
  }

  void start(std::shared_ptr<TmbServerSlot> slot, BrokerTokenSource tokens, std::stop_token cancel,
             const BrokerOptions& options) {
    std::lock_guard lock(mutex_);
    // Finished tasks are swept out when a new one starts, so the list doesn't grow with each
    // restart. The flag is set as the thread's last step, so the join in the sweep is short.
    tasks_.remove_if([](const Task& task) { return task.done->load(); });
    // Shared by the thread and its list entry, so neither depends on the other's lifetime.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([slot = std::move(slot), tokens = std::move(tokens),
                         cancel = std::move(cancel), options, done](std::stop_token own) {
      // run_broker_task takes one stop token, so the caller's and the thread's own are merged: a
      // stop on either one stops this source. It is declared before the callbacks that refer to it
      // and so outlives them. A token already stopped fires its callback at once.
      std::stop_source either;
      std::stop_callback on_cancel(cancel, [&either] { either.request_stop(); });
      std::stop_callback on_own(own, [&either] { either.request_stop(); });
      run_broker_task(*slot, tokens, either.get_token(), options);
      *done = true;
    });
    tasks_.push_back({std::move(thread), std::move(done)});
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace

BrokerTaskLauncher make_broker_launcher(std::shared_ptr<TmbServerSlot> tmb, BrokerOptions options) {
  // The returned launcher and its copies share these tasks. When the last copy goes, the
  // destructor stops and joins the threads, so dropping it can block until they finish.
  auto tasks = std::make_shared<BrokerTasks>();
  return [tasks, tmb = std::move(tmb), options = std::move(options)](BrokerTokenSource tokens,
                                                                     std::stop_token cancel) {
    tasks->start(tmb, std::move(tokens), std::move(cancel), options);
  };
}

}  // namespace wm::nm::server
