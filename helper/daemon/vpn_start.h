#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/daemon/config_vetting.h"
#include "helper/daemon/daemon_tasks.h"
#include "helper/records.h"

namespace wm::helper {

// What the start needs besides the request; the shipped daemon uses builtin().
struct StartSettings {
  // Root's own folder for the vetted copy: the system's temporary folder is shared on Linux.
  std::string run_dir = "/run/wendmere-helper";
  std::string out_log, err_log;
  std::string anchor_pem;
  VettingSettings vetting;
  std::function<std::optional<std::string>()> console_user;
  std::function<bool()> disable_ip_forwarding;
  int32_t port_min = 0, port_max = 0;
  std::chrono::milliseconds running_pause{1000}, listener_pause{250};
  // Where the thread that reaps a started VPN process runs; the daemon's own tasks.
  DaemonTasks* tasks = nullptr;
  static StartSettings builtin(std::string anchor_pem);
};

struct StartRequest {
  std::optional<std::string> ovpnMgmtPortPassPath, validationFilePath, OSXResourcesPath;
  // The application bundle of the verified caller: what runs comes from there, never from the
  // path the caller sends.
  std::string bundle;
};

inline constexpr const char* kVettedConfigName = "temporaryVpnConfig.txt";

// The VPN process start behind the "start" request; blocking, never raises.
StartOvpnResult startOvpn(const StartRequest& request, const StartSettings& settings);

int32_t getAvailableOvpnMgmtPort(int32_t first, int32_t last);
std::string getAbsolutePath(const std::string& base, const std::string& relative, bool raw);

// True when the provider list ends with an active fips block.
bool fips_active_in(const std::string& providers);
bool isFipsProviderUsable(const std::map<std::string, std::string>& environment,
                          const std::string& openssl_path, const std::string& anchor_pem);

// The bundle's VPN process folder and files are root's alone all the way, and its program is
// signed and seals the OpenSSL files: what a start would run from.
bool vpn_bundle_trusted(const std::string& bundle, const std::string& anchor_pem);

// Each folder from the root down to path, and path itself: root's, writable by no one else.
bool owned_by_root_all_the_way(const std::string& path);

}  // namespace wm::helper
