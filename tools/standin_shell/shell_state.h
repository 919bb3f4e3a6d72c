#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wm::tools {

// What the stand-in shell keeps: issued tokens (in memory only), the storage (one JSON file,
// rewritten whole after each change) and the call log (JSON lines). Safe to use from any thread.
class ShellState {
 public:
  // An empty path keeps storage in memory only / writes no call log.
  static Result<std::unique_ptr<ShellState>> open(std::string storage_path,
                                                  std::string call_log_path);

  // A fresh random token for the plugin.
  std::string issue_token(const std::string& plugin_id);
  // The plugin an "authorization" value speaks for: "Bearer " + a token we issued.
  std::optional<std::string> plugin_for(std::string_view authorization) const;
  // How the call log shows an "authorization" value without writing the secret: the token's
  // issue number ("Bearer token#1"), or what is wrong with it.
  std::string describe_authorization(std::string_view authorization) const;

  Result<> store(const std::string& plugin_id, const std::string& key, const std::string& payload);
  std::optional<std::string> retrieve(const std::string& plugin_id, const std::string& key) const;

  void log_call(const nlohmann::ordered_json& record);
  // Issues a token for the plugin and logs `record` with the token's issue number as "issued".
  std::string issue_logged_token(nlohmann::ordered_json record, const std::string& plugin_id);

 private:
  ShellState() = default;
  Result<> save() const;  // with mutex_ held

  mutable std::mutex mutex_;
  std::string storage_path_;
  std::string call_log_path_;
  std::map<std::string, std::pair<std::string, int>> tokens_;          // token -> plugin id, number
  std::map<std::string, std::map<std::string, std::string>> storage_;  // plugin -> key -> payload
};

}  // namespace wm::tools
