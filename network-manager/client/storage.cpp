/*
 * Reads and writes values in the shell's storage over a lazily opened connection. Both operations
 * first go through prepare(), which connects if there is no client yet and turns the token into
 * metadata, then send one request and reduce a failed call to a plain Error. A successful
 * connection is kept in client_ for later operations, and a failed call does not clear it.
 */
#include "network-manager/client/storage.h"

#include "plugin-lib/logging.h"

namespace wm::nm::client {
namespace {

constexpr std::string_view kTarget = "vosk_qmx_plugin_network_manager::client::storage";

}  // namespace

bool is_not_found(const Error& error) { return error.is(ErrorKind::kNotFound); }

Result<> StorageClient::adopt(Result<net::Channel> channel) {
  if (!channel) return fail(std::move(channel.error()).context("Failed to connect storage client"));
  WM_LOG(kInfo, kTarget, "Connected storage client to " + std::string(kSocketName));
  client_.emplace(std::move(*channel), call_deadline_);
  return {};
}

Result<Metadata> StorageClient::prepare(const std::optional<std::string>& token) {
  if (!client_) {
    if (auto connected = connect(kSocketName); !connected) return fail(connected.error());
  }
  if (!client_) return fail("Client not initialized");
  // Checked after connecting, so a call without a token can still leave the client connected.
  if (!token) return fail("Auth token needed to retrieve data");
  return bearer_metadata(*token);
}

Result<bool> StorageClient::store_data(std::string_view key, std::string_view value,
                                       const std::optional<std::string>& token) {
  auto metadata = prepare(token);
  if (!metadata) return fail(metadata.error());
  tessel::shell::StoreDataRequest request;
  request.set_key(std::string(key));
  request.set_payload(std::string(value));
  auto reply = client_->store_data(request, *metadata);
  if (!reply) return fail(reply.error().error());
  return reply->status();
}

Result<std::string> StorageClient::retrieve_data(std::string_view key,
                                                 const std::optional<std::string>& token) {
  auto metadata = prepare(token);
  if (!metadata) return fail(metadata.error());
  tessel::shell::RetrieveDataRequest request;
  request.set_key(std::string(key));
  auto reply = client_->retrieve_data(request, *metadata);
  if (!reply) return fail(reply.error().error());
  // The reply is a local about to be destroyed, so its payload is moved out instead of copied.
  return std::move(*reply->mutable_payload());
}

}  // namespace wm::nm::client
