#pragma once

#include <string>

namespace wm::helper {

// Owner and permission checks of the helper log files.
struct FileUtils {
  static bool setFilePermissions(const std::string& path);
  static bool verifyFileOwner(const std::string& path);
  static void recreateLogFile(const std::string& path);
  static bool validateLogFile(const std::string& path);
  static bool validateOpenVpnShaSum(const std::string& hex_digest);
};

}  // namespace wm::helper
