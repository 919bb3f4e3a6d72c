#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "network-manager/client/shell_stubs.h"
#include "network-manager/net/uds_channel.h"
#include "plugin-lib/filesystem.h"

namespace wm::nm::client {

// The shell's key-value storage as its users need it; the seam for tests.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // The reply's status flag, which is not judged here.
  virtual Result<bool> store_data(std::string_view key, std::string_view value,
                                  const std::optional<std::string>& token) = 0;
  virtual Result<std::string> retrieve_data(std::string_view key,
                                            const std::optional<std::string>& token) = 0;
};

// True when a failed retrieval is the storage's answer for a key never stored (NOT_FOUND).
bool is_not_found(const Error& error);

// Client of the shell's storage service. Connects on first use and keeps the channel; every call
// carries "authorization: Bearer <token>" and nothing else. Used by one caller at a time.
class StorageClient : public KeyValueStore {
 public:
  static constexpr std::string_view kSocketName = kShellSocketName;

  explicit StorageClient(std::string socket_folder = std::string(plugin::kSocketFolder),
                         std::chrono::milliseconds call_deadline = contracts::kCallDeadline)
      : socket_folder_(std::move(socket_folder)), call_deadline_(call_deadline) {}

  // Opens a new channel to the socket and replaces the current one; on failure keeps it.
  template <net::CreateChannel Maker = net::UdsChannel>
  Result<> connect(std::string_view socket_name) {
    return adopt(Maker::open(std::string(socket_name), socket_folder_));
  }

  Result<bool> store_data(std::string_view key, std::string_view value,
                          const std::optional<std::string>& token) override;
  Result<std::string> retrieve_data(std::string_view key,
                                    const std::optional<std::string>& token) override;

  bool connected() const { return client_.has_value(); }

 private:
  Result<> adopt(Result<net::Channel> channel);
  // Connects when needed, then builds the metadata; the errors of both steps.
  Result<Metadata> prepare(const std::optional<std::string>& token);

  std::string socket_folder_;
  std::chrono::milliseconds call_deadline_;
  std::optional<StorageServiceClient> client_;
};

}  // namespace wm::nm::client
