/*
 * Runs a real gRPC server inside the test process, so the code under test goes through its whole
 * connection path while the service methods merely record. Both methods hand their request's text
 * to one function that stores it and picks the status. gRPC calls them on its own threads while
 * the test reads from another, so the recorded calls and the refusal share one mutex.
 */
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contracts/message_text.h"
#include "contracts/networkmanager.grpc.pb.h"

namespace wm::nm::testing {

// A Routes service for tests on a loopback port: it records each request's text form and
// answers with `refusal` when one is set (for the `refuse_after`-th call on).
class FakeRoutes final : public tessel::plugins::networkmanager::Routes::Service {
 public:
  FakeRoutes() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. gRPC writes the choice to port_ during
    // BuildAndStart, so uri() is right once the constructor is done.
    builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Members are destroyed in reverse order, the mutex and the calls before the server, so handlers
  // must have ended by then.
  ~FakeRoutes() override { server_->Shutdown(); }

  std::string uri() const { return "http://[::1]:" + std::to_string(port_); }

  void refuse(grpc::Status status, size_t after = 0) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(status);
    refuse_after_ = after;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  grpc::Status AddRoute(grpc::ServerContext*,
                        const tessel::plugins::networkmanager::AddRouteRequest* request,
                        tessel::plugins::networkmanager::AddRouteResponse*) override {
    return answer(text_form(*request));
  }
  grpc::Status DeleteRoute(grpc::ServerContext*,
                           const tessel::plugins::networkmanager::DeleteRouteRequest* request,
                           tessel::plugins::networkmanager::DeleteRouteResponse*) override {
    return answer(text_form(*request));
  }

 private:
  grpc::Status answer(std::string call) {
    std::lock_guard lock(mutex_);
    // Recorded before the decision, so a refused call is listed too and the count includes the
    // current one. With refuse_after_ at 1, the first call has 1 > 1 and passes; the second has 2
    // > 1 and is refused.
    calls_.push_back(std::move(call));
    if (refusal_ && calls_.size() > refuse_after_) return *refusal_;
    return grpc::Status::OK;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<grpc::Status> refusal_;
  size_t refuse_after_ = 0;
};

}  // namespace wm::nm::testing
