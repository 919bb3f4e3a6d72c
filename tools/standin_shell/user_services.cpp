/*
 * Answers token requests with a unary service and plays scripted responses on generic
 * bidirectional streams. Script lines, read from a file by a follower thread or given to
 * add_action(), are queued per method; every open stream of that method takes actions from the
 * same queue on its own worker thread. gRPC callbacks only update flags and received fields, then
 * notify changed_, and the worker decides what to send and when to finish. The streams, queues and
 * records share the service's mutex_. Followers must stop before shutdown(), which waits until
 * every registered stream has deleted itself.
 */
#include "tools/standin_shell/user_services.h"

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "common/stop_wait.h"
#include "desktop/tessel_user_shell.grpc.pb.h"

namespace wm::tools {
namespace {

namespace user_shell = tessel::user::shell;

// Lists metadata as ["name", "value"] pairs rather than an object, so a name sent twice keeps both
// values.
nlohmann::ordered_json call_metadata(const ShellState& state,
                                     const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, value] : md) {
    std::string key(name.data(), name.size());
    // A string_ref need not end in a null character, so the length is passed along.
    std::string text(value.data(), value.size());
    if (key == "authorization") text = state.describe_authorization(text);
    list.push_back({key, text});
  }
  return list;
}

std::string authority_of(const grpc::ServerContextBase& context) {
  const grpc::string_ref authority = context.ExperimentalGetAuthority();
  return std::string(authority.data(), authority.size());
}

class UserAuthService final : public user_shell::AuthService::Service {
 public:
  UserAuthService(ShellState& state, UserAuthOptions options) : state_(state), options_(options) {}

  grpc::Status GetPluginToken(grpc::ServerContext* context,
                              const user_shell::PluginTokenRequest* request,
                              user_shell::PluginTokenResponse* response) override {
    nlohmann::ordered_json record;
    record["method"] = "/tessel.user.shell.AuthService/GetPluginToken";
    record["authority"] = authority_of(*context);
    record["metadata"] = call_metadata(state_, context->client_metadata());
    record["plugin_id"] = request->plugin_id();
    record["plugin_name"] = request->plugin_name();
    // Taken before the delay, so it marks the arrival of the call. The steady clock serves for
    // comparing calls, not for telling the time of day.
    record["started_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
    if (options_.refuse || request->plugin_id().empty()) {
      record["refused"] = true;
      state_.log_call(record);
      return {grpc::StatusCode::UNAVAILABLE, "the stand-in shell refuses tokens"};
    }
    response->set_plugin_auth_token(state_.issue_logged_token(record, request->plugin_id()));
    return grpc::Status::OK;
  }

 private:
  ShellState& state_;
  UserAuthOptions options_;
};

// Turns "3203" into the two bytes 0x32 0x03. An odd number of digits gives nullopt.
std::optional<std::string> hex_bytes(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    try {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}

// These two decide how a stream starts, so a stream that has already sent its headers leaves them
// in the queue for the next one.
bool is_next_stream_action(const nlohmann::json& action) {
  return action.contains("reject") || action.contains("silent");
}

std::string response_bytes(const google::protobuf::Descriptor* type, const nlohmann::json& json) {
  // The factory owns the prototype and type data behind the message, so it is declared first and
  // destroyed last.
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> response(factory.GetPrototype(type)->New());
  (void)google::protobuf::util::JsonStringToMessage(json.dump(), response.get());
  return response->SerializeAsString();
}

}  // namespace

std::unique_ptr<grpc::Service> make_user_auth_service(ShellState& state, UserAuthOptions options) {
  return std::make_unique<UserAuthService>(state, options);
}

// One stream of a scripted method; a thread of its own takes the script's actions.
class ScriptedStream final : public grpc::ServerGenericBidiReactor {
 public:
  // Runs while the call is being accepted. A known method is recorded and gets a worker; an
  // unknown one, or any after shutdown, is finished at once and never enters streams_.
  ScriptedStream(ScriptedStreams& service, grpc::GenericCallbackServerContext* context)
      : service_(service) {
    std::lock_guard lock(service_.mutex_);
    for (size_t i = 0; i < service_.methods_.size(); ++i) {
      if (service_.methods_[i].options.method == context->method()) method_ = i;
    }
    if (method_ == kNone || service_.shut_down_) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      finished_ = true;
      return;
    }
    const auto& options = service_.methods_[method_].options;
    nlohmann::ordered_json record;
    record["stream"] = "open";
    record["method"] = options.method;
    record["authority"] = authority_of(*context);
    record["metadata"] = call_metadata(service_.state_, context->client_metadata());
    service_.record(options.record_path, std::move(record));
    // Registered before the lock is released, so shutdown() cannot miss the stream. The worker
    // starts by taking the same lock and thus waits for this constructor to end.
    service_.streams_.push_back(this);
    worker_ = std::thread([this] { run(); });
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(service_.mutex_);
    if (!ok) return;  // half-closed: the script decides when the stream ends
    const auto& options = service_.methods_[method_].options;
    google::protobuf::DynamicMessageFactory factory;
    std::unique_ptr<google::protobuf::Message> request(
        factory.GetPrototype(options.request_type)->New());
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (in_.Dump(&slices).ok()) {
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    nlohmann::ordered_json record;
    if (request->ParseFromString(bytes)) {
      std::string json;
      google::protobuf::util::JsonPrintOptions print;
      // Keeps the names as the .proto file spells them, so an "await" action must use
      // "auth_status_request", not "authStatusRequest".
      print.preserve_proto_field_names = true;
      (void)google::protobuf::util::MessageToJsonString(*request, &json, print);
      record["request"] = nlohmann::ordered_json::parse(json);
      // Names add up over the stream's life, so an "await" is also met by a request that came
      // before it. A field the printer leaves out, such as a plain one at its default value, does
      // not count.
      for (const auto& [key, value] : record["request"].items()) received_.insert(key);
      service_.changed_.notify_all();
    } else {
      record["undecodable_request_bytes"] = bytes.size();
    }
    service_.record(options.record_path, std::move(record));
    // A read started after Finish would complete after OnDone, on a deleted reactor.
    if (!finished_) StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(service_.mutex_);
    writing_ = false;
    write_failed_ = !ok;
    service_.changed_.notify_all();
  }

  void OnCancel() override {
    std::lock_guard lock(service_.mutex_);
    cancelled_ = true;
    service_.changed_.notify_all();
  }

  void OnDone() override {
    // Joined before taking the lock, because the worker needs that lock to leave run().
    if (worker_.joinable()) worker_.join();
    {
      std::lock_guard lock(service_.mutex_);
      // Once the list is empty shutdown() may return and the service may go away, so nothing after
      // this block touches service_.
      std::erase(service_.streams_, this);
      service_.changed_.notify_all();
    }
    delete this;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  bool over() const { return cancelled_ || service_.shut_down_ || write_failed_; }

  // Queues a "send_all" response on every stream of this method that has sent its headers.
  void send_to_all(const std::string& bytes) {
    for (ScriptedStream* stream : service_.streams_) {
      // A stream still silent or rejected has live_ unset and is skipped; the sending stream
      // itself is included.
      if (stream->method_ == method_ && stream->live_ && !stream->finished_) {
        stream->pending_.push_back(bytes);
      }
    }
    service_.changed_.notify_all();
  }

  // Called with the mutex held. The flag goes up first so that OnReadDone starts no further read.
  void finish(const grpc::Status& status) {
    finished_ = true;
    Finish(status);
  }

  // Plays the script for this stream, holding the mutex except while waiting. Every way out must
  // call finish() once: without it OnDone never comes, and shutdown() would wait forever.
  void run() {
    std::unique_lock lock(service_.mutex_);
    auto& actions = service_.methods_[method_].actions;
    if (!actions.empty() && is_next_stream_action(actions.front())) {
      // Copied, because pop_front destroys the queued object.
      const nlohmann::json action = actions.front();
      actions.pop_front();
      if (action.contains("reject")) {
        finish(
            grpc::Status(grpc::StatusCode::UNAUTHENTICATED, action["reject"].get<std::string>()));
        return;
      }
      service_.changed_.wait(lock, [&] { return over(); });
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "silent stream ended"));
      return;
    }
    live_ = true;
    StartSendInitialMetadata();
    StartRead(&in_);
    for (;;) {
      // Wakes for the end of the stream, or once no write is in flight and there is something to
      // take. gRPC allows one outstanding write per stream, so actions wait for OnWriteDone.
      service_.changed_.wait(lock, [&] {
        return over() ||
               (!writing_ && (!pending_.empty() ||
                              (!actions.empty() && !is_next_stream_action(actions.front()))));
      });
      if (over()) {
        // Lets a write in flight report back before the stream is finished.
        service_.changed_.wait(lock, [&] { return !writing_; });
        finish(grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled"));
        return;
      }
      // What was sent to all before this stream's next action goes first.
      if (!pending_.empty()) {
        write(pending_.front());
        pending_.pop_front();
        continue;
      }
      const nlohmann::json action = actions.front();
      if (action.contains("await")) {
        const std::string field = action["await"].get<std::string>();
        // The action stays at the front until its field arrives, holding back the actions behind
        // it. The wait releases the lock, so another stream may have taken it meanwhile; starting
        // the loop over looks at the queue afresh.
        if (!received_.contains(field)) {
          service_.changed_.wait(lock, [&] { return over() || received_.contains(field); });
          continue;
        }
      }
      actions.pop_front();
      if (action.contains("await")) continue;
      if (action.contains("end")) {
        finish(grpc::Status::OK);
        return;
      }
      if (action.contains("abort")) {
        finish(grpc::Status(grpc::StatusCode::ABORTED, action["abort"].get<std::string>()));
        return;
      }
      const auto* type = service_.methods_[method_].options.response_type;
      if (action.contains("send_all")) {
        // This stream's own copy goes through pending_ too, so with "send_all" followed by "send"
        // the next pass writes the shared response first.
        send_to_all(response_bytes(type, action["send_all"]));
      } else if (action.contains("send_hex")) {
        write(hex_bytes(action["send_hex"].get<std::string>()).value_or(""));
      } else {
        write(response_bytes(type, action["send"]));
      }
    }
  }

  // Needs writing_ to be false. The slice copies the bytes, so the caller may drop its string,
  // while out_ is a member because gRPC uses it until OnWriteDone.
  void write(const std::string& bytes) {
    grpc::Slice slice(bytes);
    out_ = grpc::ByteBuffer(&slice, 1);
    writing_ = true;
    StartWrite(&out_);
  }

  ScriptedStreams& service_;
  size_t method_ = kNone;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  bool live_ = false;  // headers sent: "send_all" reaches it
  std::deque<std::string> pending_;
  // The fields of the requests this stream has received ("auth_status_request").
  std::set<std::string> received_;
  bool writing_ = false;
  bool write_failed_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  std::thread worker_;
};

ScriptedStreams::ScriptedStreams(ShellState& state, std::vector<ScriptedStreamOptions> methods)
    : state_(state) {
  for (auto& options : methods) methods_.push_back(Method{std::move(options), {}});
  // Followers start only after methods_ is complete; growing it later would move the queues that
  // threads refer to.
  for (size_t i = 0; i < methods_.size(); ++i) {
    if (!methods_[i].options.script_path.empty()) {
      followers_.emplace_back([this, i](std::stop_token stop) { follow(stop, i); });
    }
  }
}

ScriptedStreams::~ScriptedStreams() {
  // Destroying a jthread requests its stop and joins it. The mutex is not held here, since a
  // follower may be inside add_action() waiting for it.
  followers_.clear();
  shutdown();
}

Result<> ScriptedStreams::add_action(const std::string& method, std::string_view line) {
  nlohmann::json action;
  try {
    action = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    return fail(std::string("not JSON: ") + e.what());
  }
  if (!action.is_object() || action.size() != 1) return fail("an action is one JSON member");
  const std::string kind = action.begin().key();
  // Checked before queueing, so run() can treat whatever is left after its other tests as "send".
  if (kind != "send" && kind != "send_all" && kind != "send_hex" && kind != "end" &&
      kind != "abort" && kind != "reject" && kind != "silent" && kind != "await") {
    return fail("unknown action \"" + kind + "\"");
  }
  std::lock_guard lock(mutex_);
  for (auto& m : methods_) {
    if (m.options.method != method) continue;
    m.actions.push_back(std::move(action));
    changed_.notify_all();
    return {};
  }
  return fail("no scripted method " + method);
}

std::vector<nlohmann::ordered_json> ScriptedStreams::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void ScriptedStreams::shutdown() {
  std::unique_lock lock(mutex_);
  shut_down_ = true;
  changed_.notify_all();
  // The wait releases the mutex, which the workers and OnDone need to finish and unregister their
  // streams.
  changed_.wait(lock, [&] { return streams_.empty(); });
}

grpc::ServerGenericBidiReactor* ScriptedStreams::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  // The reactor owns itself and is deleted in its OnDone.
  return new ScriptedStream(*this, context);
}

// Called with mutex_ held, which also keeps the file's lines whole. An empty path still keeps the
// record in memory.
void ScriptedStreams::record(const std::string& path, nlohmann::ordered_json record) {
  records_.push_back(record);
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << record.dump() << "\n";
}

void ScriptedStreams::follow(std::stop_token stop, size_t index) {
  const std::string path = methods_[index].options.script_path;
  const std::string method = methods_[index].options.method;
  std::streamoff offset = 0;
  std::string partial;
  while (!stop.stop_requested()) {
    std::ifstream in(path);
    if (in) {
      in.seekg(offset);
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      offset += static_cast<std::streamoff>(chunk.size());
      partial += chunk;
      // Only complete lines are taken. If one pass reads {"end": and the next reads true} with a
      // newline, the first part waits in partial until the second arrives.
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        const std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (auto added = add_action(method, line); !added) {
          std::cerr << "standin-shell: script line skipped: " << added.error().full() << "\n";
        }
      }
    }
    sleep_for(stop, std::chrono::milliseconds(50));
  }
}

}  // namespace wm::tools
