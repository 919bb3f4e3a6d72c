/*
 * Serves the ReceiveChannel call of a message broker: messages go out to connected plugins, and
 * their replies are recorded in memory and, if asked, in a file. Messages come from send(), called
 * by other code or by a thread that follows a script file, and wait in one queue until pump()
 * hands them to an idle stream. Each stream is a gRPC callback reactor that deletes itself when
 * gRPC is done with it. The queue, the stream list and the replies are shared between gRPC's
 * threads, the script thread and callers, so the service's mutex guards them.
 */
#include "tools/standin_shell/broker_service.h"

#include <grpcpp/server_context.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "common/stop_wait.h"
#include "common/strict_json.h"

namespace wm::tools {

namespace broker = tessel::message_broker;

// One admitted or refused ReceiveChannel call. Everything it does runs under the service's mutex.
class BrokerStream final : public grpc::ServerBidiReactor<broker::ReceiveChannelClientMessage,
                                                          broker::ReceiveChannelServerMessage> {
 public:
  // A refused call is finished at once and not listed, so pump() does not see it; OnDone() still
  // deletes it. An admitted one joins the list before pump() runs, so that messages queued earlier
  // can go to it.
  BrokerStream(BrokerService& service, std::optional<grpc::Status> refusal) : service_(service) {
    std::lock_guard lock(service_.mutex_);
    if (refusal) {
      Finish(*refusal);
      finished_ = true;
      return;
    }
    service_.streams_.push_back(this);
    ++service_.streams_opened_;
    StartSendInitialMetadata();
    StartRead(&in_);
    service_.pump();
    service_.changed_.notify_all();
  }

  bool writing() const { return writing_; }
  bool finished() const { return finished_; }

  void write(broker::ReceiveChannelServerMessage message) {
    // gRPC reads the message until OnWriteDone() and allows one write at a time, so it is kept in
    // a member and writing_ bars the next.
    out_ = std::move(message);
    writing_ = true;
    StartWrite(&out_);
  }

  // With the service's mutex held. A write in flight finishes first.
  void end(const grpc::Status& status) {
    // The first status wins: OnReadDone() may ask for an end after shutdown() already has.
    if (finished_) return;
    finished_ = true;
    if (writing_) {
      pending_end_ = status;
    } else {
      Finish(status);
    }
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(service_.mutex_);
    if (!ok) {
      // The plugin half-closed or went away.
      end(grpc::Status::OK);
      return;
    }
    if (in_.has_synchronous_message_response()) {
      service_.record_reply(in_.synchronous_message_response());
    }
    // A read started after Finish would complete after OnDone, on a deleted reactor.
    if (!finished_) StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(service_.mutex_);
    writing_ = false;
    if (pending_end_) {
      // The end that was put off while the write was in flight. finished_ is already set, so end()
      // below does nothing more.
      Finish(*pending_end_);
      pending_end_.reset();
    }
    // A message the stream could not take goes to the next one.
    if (!ok) {
      // Put at the front so the message keeps its place before those queued later.
      service_.queue_.push_front(std::move(out_));
      end(grpc::Status::OK);
    }
    service_.pump();
  }

  void OnDone() override {
    {
      // The lock is released before the object deletes itself. For a refused stream the erase
      // finds nothing.
      std::lock_guard lock(service_.mutex_);
      std::erase(service_.streams_, this);
      service_.changed_.notify_all();
    }
    delete this;
  }

 private:
  BrokerService& service_;
  broker::ReceiveChannelClientMessage in_;
  broker::ReceiveChannelServerMessage out_;
  bool writing_ = false;
  bool finished_ = false;
  std::optional<grpc::Status> pending_end_;
};

namespace {

std::optional<std::string> header(const grpc::CallbackServerContext& context, const char* name) {
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find(name);
  if (found == metadata.end()) return std::nullopt;
  return std::string(found->second.data(), found->second.size());
}

}  // namespace

// The line must be an object whose values are strings. A missing field becomes empty text and a
// missing kind means synchronous, so {"type":"a","payload":"x"} gives a synchronous message with
// an empty message_id. The kind "empty" yields a message with nothing set in it.
Result<broker::ReceiveChannelServerMessage> read_script_line(std::string_view line) {
  auto root = json::parse(line);
  if (!root) return fail(root.error());
  if (root->kind() != json::Value::Kind::kObject) return fail(root->type_error("a map"));
  std::map<std::string, std::string> texts;
  for (const json::Member& member : root->members()) {
    auto text = member.value.string();
    if (!text) return fail(text.error());
    texts[member.key] = std::move(*text);
  }
  const auto text = [&](const char* key) { return texts.contains(key) ? texts[key] : ""; };

  broker::TmbMetadata metadata;
  metadata.set_version(text("version"));
  metadata.set_timestamp(text("timestamp"));
  metadata.set_message_id(text("message_id"));
  metadata.set_origin_id(text("origin_id"));
  broker::MessagePayload payload;
  payload.set_version(text("version"));
  payload.set_type(text("type"));
  payload.set_additional_metadata(text("additional_metadata"));
  payload.set_payload(text("payload"));

  broker::ReceiveChannelServerMessage message;
  const std::string kind = texts.contains("kind") ? texts["kind"] : "synchronous";
  if (kind == "synchronous") {
    *message.mutable_synchronous_message()->mutable_tmb_metadata() = metadata;
    *message.mutable_synchronous_message()->mutable_message_payload() = payload;
  } else if (kind == "subscription") {
    auto* subscription = message.mutable_subscription_message();
    *subscription->mutable_tmb_metadata() = metadata;
    subscription->set_topic(text("topic"));
    *subscription->mutable_message_payload() = payload;
  } else if (kind != "empty") {
    return fail("unknown kind \"" + kind + "\" (synchronous, subscription or empty)");
  }
  return message;
}

nlohmann::ordered_json reply_record(const broker::SynchronousMessageResponse& reply) {
  const auto& payload = reply.message_response_payload();
  nlohmann::ordered_json record;
  record["message_id"] = reply.message_id();
  record["version"] = payload.version();
  record["type"] = payload.type();
  record["additional_metadata"] = payload.additional_metadata();
  record["payload"] = payload.payload();
  if (payload.has_error_info()) {
    record["error_info"] = {{"error_code", payload.error_info().error_code()},
                            {"error_message", payload.error_info().error_message()}};
  } else {
    // The key is written even without an error, so records have the same shape.
    record["error_info"] = nullptr;
  }
  return record;
}

BrokerService::BrokerService(ShellState& state, BrokerServiceOptions options)
    : state_(state), options_(std::move(options)) {
  if (!options_.script_path.empty()) {
    script_follower_ = std::jthread([this](std::stop_token stop) { follow_script(stop); });
  }
}

BrokerService::~BrokerService() {
  // Assigning an empty jthread asks the old one to stop and joins it, so the follower sends
  // nothing after the shutdown that follows.
  script_follower_ = {};
  shutdown();
}

void BrokerService::send(broker::ReceiveChannelServerMessage message) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(message));
  pump();
  changed_.notify_all();
}

// Call with mutex_ held. A stream takes one message per pass, the oldest stream first: with three
// messages and two idle streams, two go out and the third waits for an OnWriteDone(), which pumps
// again. With no stream open the queue simply holds them.
void BrokerService::pump() {
  for (BrokerStream* stream : streams_) {
    if (queue_.empty()) return;
    if (stream->writing() || stream->finished()) continue;
    auto next = std::move(queue_.front());
    queue_.pop_front();
    stream->write(std::move(next));
  }
}

void BrokerService::end_streams(const grpc::Status& status) {
  std::lock_guard lock(mutex_);
  // end() does not take the stream off the list; OnDone() does that later, so the loop's iterator
  // stays valid.
  for (BrokerStream* stream : streams_) stream->end(status);
}

void BrokerService::shutdown() {
  std::lock_guard lock(mutex_);
  // Set under the lock, so a ReceiveChannel() that checks afterwards refuses its call.
  shut_down_ = true;
  for (BrokerStream* stream : streams_)
    stream->end({grpc::StatusCode::UNAVAILABLE, "shutting down"});
  changed_.notify_all();
}

std::vector<nlohmann::ordered_json> BrokerService::replies() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

int BrokerService::streams_opened() const {
  std::lock_guard lock(mutex_);
  return streams_opened_;
}

int BrokerService::streams_open() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(streams_.size());
}

bool BrokerService::wait_until(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // done runs with mutex_ held, at first and again after a notification. On timeout the result is
  // what it returns then.
  return changed_.wait_for(lock, timeout, done);
}

// Called from OnReadDone() with mutex_ held. The file is closed before the reply joins replies_,
// so whoever sees the reply there can find its line in the file.
void BrokerService::record_reply(const broker::SynchronousMessageResponse& reply) {
  nlohmann::ordered_json record = reply_record(reply);
  if (!options_.replies_path.empty()) {
    std::ofstream out(options_.replies_path, std::ios::app);
    out << record.dump() << "\n";
  }
  replies_.push_back(std::move(record));
  changed_.notify_all();
}

grpc::ServerBidiReactor<broker::ReceiveChannelClientMessage, broker::ReceiveChannelServerMessage>*
BrokerService::ReceiveChannel(grpc::CallbackServerContext* context) {
  nlohmann::ordered_json record;
  record["method"] = "/tessel.message_broker.TesselMessageBroker/ReceiveChannel";
  const grpc::string_ref authority = context->ExperimentalGetAuthority();
  record["authority"] = std::string(authority.data(), authority.size());
  const auto authorization = header(*context, "authorization");
  // The call log names the token by its issue number, never by its value.
  record["authorization"] =
      authorization ? nlohmann::ordered_json(state_.describe_authorization(*authorization))
                    : nlohmann::ordered_json(nullptr);
  // Logged before the token is judged, so refused calls appear as well.
  state_.log_call(record);

  std::optional<grpc::Status> refusal;
  if (!authorization || !state_.plugin_for(*authorization)) {
    refusal = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or unknown bearer token");
  } else if (std::lock_guard lock(mutex_); shut_down_) {
    refusal = grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down");
  }
  // The lock taken in the condition above ends with that statement; the constructor takes the same
  // mutex itself. The reactor is not freed here, since it deletes itself in OnDone().
  return new BrokerStream(*this, refusal);
}

// Opens the file anew on each pass, so it may appear or grow later, and goes on from the last
// whole line. If it holds "a" with its newline and an unfinished "b", offset becomes 2; "b" is
// read from there once its newline has arrived.
void BrokerService::follow_script(std::stop_token stop) {
  std::streamoff offset = 0;
  int line_number = 0;
  while (!stop.stop_requested()) {
    std::ifstream in(options_.script_path, std::ios::binary);
    if (in) {
      in.seekg(offset);
      std::string line;
      // Only whole lines: one still being written is read on a later pass.
      while (std::getline(in, line) && !in.eof()) {
        offset = in.tellg();
        // Counted before blank lines are skipped, so the number in an error matches the file. The
        // offset has moved on as well, so a bad line is reported once and not tried again.
        ++line_number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto message = read_script_line(line);
        if (!message) {
          std::cerr << "standin-shell: " << options_.script_path << " line " << line_number << ": "
                    << message.error().full() << std::endl;
          continue;
        }
        send(std::move(*message));
      }
    }
    wm::sleep_for(stop, std::chrono::milliseconds(200));
  }
}

}  // namespace wm::tools
