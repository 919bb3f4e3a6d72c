/*
 * Opens a Unix socket channel, joining folder and name without adding a separator.
 */
#include "network-manager/net/uds_channel.h"

namespace wm::nm::net {

Result<Channel> UdsChannel::open(std::string socket_name, std::string socket_folder) {
  return connect_unix(socket_folder + socket_name, std::string(kAuthority));
}

}  // namespace wm::nm::net
