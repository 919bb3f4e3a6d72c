#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "desktop/auth_token.h"

namespace wm::desktop {

// One bidirectional call in raw bytes. Requests come from `next_request` (blocking; none ends
// the request stream with a half-close); a response is read only once the one before it has been
// taken with next() and the caller asks for the next, so a slow handler holds the sender back.
class RawBidiCall {
 public:
  struct Options {
    std::string method;
    Metadata metadata;
    std::chrono::milliseconds headers_timeout = kAnswerTimeout;
  };
  using NextRequest = std::function<std::optional<std::string>()>;

  // `stop_requests` wakes a `next_request` that waits, for good.
  RawBidiCall(const std::shared_ptr<grpc::Channel>& channel, Options options,
              NextRequest next_request, std::function<void()> stop_requests);
  // Cancels the call when still running and waits until it has ended.
  ~RawBidiCall();
  RawBidiCall(const RawBidiCall&) = delete;
  RawBidiCall& operator=(const RawBidiCall&) = delete;

  // Waits for the response headers: none when they came, else the status the call ended with.
  std::optional<grpc::Status> wait_open();
  // The next response's bytes, or the status the call ended with.
  std::variant<std::string, grpc::Status> next();
  // Ends the call now with `status` as its outcome (for a response we cannot read).
  void abort(grpc::Status status);
  // Whether any response arrived; and whether the headers carried any metadata of their own.
  bool any_response() const;
  bool headers_empty() const;
  // Responses read from the call so far, handed out or not.
  size_t responses_read() const;

 private:
  class Reactor;
  std::shared_ptr<Reactor> reactor_;
};

// The typed face of a bidirectional call: responses decoded, an undecodable one ending the call
// at once with INTERNAL.
template <class Response>
class BidiCall {
 public:
  BidiCall(const std::shared_ptr<grpc::Channel>& channel, RawBidiCall::Options options,
           RawBidiCall::NextRequest next_request, std::function<void()> stop_requests)
      : raw_(channel, std::move(options), std::move(next_request), std::move(stop_requests)) {}

  std::optional<grpc::Status> wait_open() { return raw_.wait_open(); }

  std::variant<Response, grpc::Status> next() {
    auto item = raw_.next();
    if (auto* status = std::get_if<grpc::Status>(&item)) return *status;
    Response response;
    if (!response.ParseFromString(std::get<std::string>(item))) {
      grpc::Status status(grpc::StatusCode::INTERNAL,
                          "failed to decode " + response.GetTypeName() + " from the response");
      raw_.abort(status);
      return status;
    }
    return response;
  }

  void abort(grpc::Status status) { raw_.abort(std::move(status)); }
  bool any_response() const { return raw_.any_response(); }
  bool headers_empty() const { return raw_.headers_empty(); }
  size_t responses_read() const { return raw_.responses_read(); }

 private:
  RawBidiCall raw_;
};

}  // namespace wm::desktop
