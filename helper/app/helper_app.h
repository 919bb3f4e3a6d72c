#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/authorization/authorization.h"
#include "platform/xpc/connection.h"

namespace wm::helper {

// The helper app's commands, each turned into requests to the daemon. Results go to standard
// output without a trailing line feed; diagnostics to standard error.
struct HelperApp {
  static void init();
  static void start(const std::string& ovpnMgmtPortPassPath, const std::string& validationFilePath);
  static void isAlive(int32_t pid, int32_t ovpnMgmtPort);
  static void uninstall();
  static void kill(int32_t pid);
  static void fixDns();
  static bool installHelperWithLabel(const std::string& label, std::string* error);
  static bool isCurrentVersion();
  static int64_t terminateOverXPC(int32_t pid);
  static int64_t killOverXPC(int32_t pid);
  static void restoreDnsOverXPC();
  static int64_t fixDnsOverXPC();
};

std::optional<xpc::Connection> create_connection();
xpc::Dictionary message_from_nsdictionary(const std::map<std::string, std::string>& entries);

// Runs one command line; the exit status.
int run_helper_app(int argc, char** argv);

}  // namespace wm::helper
