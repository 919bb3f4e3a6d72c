/*
 * Makes one blocking gRPC call per stub method. Each method hands a lambda holding its own RPC to
 * a shared helper, so readiness, deadline, metadata and failure mapping are handled in one place.
 * The helper obtains a ready gRPC channel, runs the lambda on it with a fresh context, reports the
 * outcome back to the channel, and returns either the response or a call status. Callers build the
 * credential metadata beforehand and pass it in.
 */
#include "network-manager/client/shell_stubs.h"

#include <grpcpp/client_context.h>

#include <algorithm>

namespace wm::nm::client {
namespace {

namespace shell = tessel::shell;

template <class Response, class Invoke>
contracts::CallResult<Response> call_unary(const net::Channel& channel,
                                           std::chrono::milliseconds deadline,
                                           const Metadata& metadata, Invoke&& invoke) {
  auto ready = channel.ready();
  if (!ready) {
    return tl::unexpected(contracts::CallStatus{
        grpc::StatusCode::UNKNOWN, "Service was not ready: " + ready.error().full(), {}, {}});
  }
  grpc::ClientContext context;
  // The deadline is an absolute time fixed only after ready() has returned, so time spent getting
  // the channel ready is not charged to the call.
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  for (const auto& [name, value] : metadata) context.AddMetadata(name, value);
  Response response;
  const grpc::Status status = invoke(*ready, context, response);
  // Successes are reported as well as failures, together with the very gRPC channel the call ran
  // on.
  channel.note_status(*ready, status);
  if (!status.ok()) {
    auto failed = contracts::call_status(status, context);
    // gRPC's own words for an answer without a message.
    if (failed.code == grpc::StatusCode::INTERNAL &&
        failed.message == "No message returned for unary request") {
      failed.message = "Missing response message.";
    }
    return tl::unexpected(std::move(failed));
  }
  return response;
}

}  // namespace

Result<Metadata> bearer_metadata(std::string_view token) {
  // Bytes from 0x80 up fail either way: as negative values where char is signed, as values above
  // 0x7e where it is not. An empty token passes.
  const bool printable =
      std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  if (!printable) return fail("Auth token cannot be sent as metadata");
  return Metadata{{"authorization", "Bearer " + std::string(token)}};
}

contracts::CallResult<shell::PluginTokenResponse> AuthServiceClient::get_plugin_token(
    const shell::PluginTokenRequest& request, const Metadata& metadata) const {
  return call_unary<shell::PluginTokenResponse>(
      channel_, deadline_, metadata, [&](const auto& ch, auto& context, auto& response) {
        // The temporary stub lives until the end of this statement, which is long enough because
        // the call blocks.
        return shell::AuthService::NewStub(ch)->GetPluginToken(&context, request, &response);
      });
}

contracts::CallResult<shell::StoreDataResponse> StorageServiceClient::store_data(
    const shell::StoreDataRequest& request, const Metadata& metadata) const {
  return call_unary<shell::StoreDataResponse>(
      channel_, deadline_, metadata, [&](const auto& ch, auto& context, auto& response) {
        return shell::StorageService::NewStub(ch)->StoreData(&context, request, &response);
      });
}

contracts::CallResult<shell::RetrieveDataResponse> StorageServiceClient::retrieve_data(
    const shell::RetrieveDataRequest& request, const Metadata& metadata) const {
  return call_unary<shell::RetrieveDataResponse>(
      channel_, deadline_, metadata, [&](const auto& ch, auto& context, auto& response) {
        return shell::StorageService::NewStub(ch)->RetrieveData(&context, request, &response);
      });
}

}  // namespace wm::nm::client
