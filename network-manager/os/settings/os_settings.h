#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "network-manager/os/settings/command_runner.h"
#include "network-manager/os/settings/os_settings_api.h"

namespace wm::nm {

inline constexpr std::string_view kOsSettingsLogTarget =
    "vosk_qmx_plugin_network_manager::os::settings::macos";

// The error texts of both operations.
inline constexpr std::string_view kCommandFailedText = "Failed to execute command.";
inline constexpr std::string_view kCommandUnsuccessfulText = "Command did not succeed.";

// The IPv6 state published for the default interface: an address of the product's own range
// and that range's router. The router text is also how disable recognises the state as ours.
struct Ipv6Fix {
  std::string address = "fd5e:6d72:1c40:7a3b::10";
  std::string router = "fd5e:6d72:1c40:7a3b::";
};

// Makes the system resolver ask for AAAA records while the plugin is active, by publishing an
// IPv6 state for the default interface in the system configuration store, and takes it away
// again. Runs sh, route, grep and scutil; blocks its thread while they run.
class OsSettings final : public OsSettingsApi {
 public:
  // Spawns the tools, looked up in `child_search_path` (PATH form, given to the tools as their
  // PATH too); the daemon passes child_search_path(<its own folder>).
  explicit OsSettings(std::string child_search_path, Ipv6Fix fix = {});
  // Runs the tools through `runner`.
  explicit OsSettings(std::unique_ptr<CommandRunner> runner, Ipv6Fix fix = {});

  Result<> enable_ipv6_resolution() override;
  Result<> disable_ipv6_resolution() override;

  // The interface of the IPv4 default route, as route reports it.
  Result<std::string> get_default_network_interface();

 private:
  std::string interface_or_empty();

  std::unique_ptr<CommandRunner> runner_;
  Ipv6Fix fix_;
};

// The dynamic-store key of the IPv6 state of `interface`.
std::string ipv6_state_key(std::string_view interface);

}  // namespace wm::nm
