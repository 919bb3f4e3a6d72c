#include "desktop/channel.h"

#include "desktop/auth_token.h"
#include "desktop/json_log.h"

namespace wm::desktop {

Result<uds::Channel> get_unix_domain_socket_channel(const ChannelProfile& profile,
                                                    std::string_view socket_name,
                                                    std::string_view folder) {
  log_info(profile.entry_line);
  const Platform platform = profile.query_platform ? get_current_platform() : Platform::MacOS;
  std::string path = uds_socket_file_path(platform, socket_name, folder, profile.path_line);
  // The token goes to whoever serves the socket: only root or this user may. A shell whose listen
  // queue is full must neither hold the caller for ever nor keep it from stopping.
  auto channel = uds::connect_unix(std::move(path), std::string(kPlaceholderAuthority),
                                   uds::root_or_self(), {kConnectTimeout, current_stop_token()});
  if (channel) log_info("Successfully connected to server.");
  return channel;
}

}  // namespace wm::desktop
