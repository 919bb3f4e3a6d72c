#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/platform.h"
#include "uds/channel.h"

namespace wm::desktop {

inline constexpr std::string_view kShellSocket = "user-wendmereclient-shell.sock";
inline constexpr std::string_view kBrokerSocket = "user-wendmereclient-messagebroker.sock";
// How long a connect waits for room in the server's listen queue.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
// The requests' authority: the placeholder URI "http://localhost" (no name lookup is made).
inline constexpr std::string_view kPlaceholderAuthority = "localhost";

// What the two programs' forms of the channel operation log.
struct ChannelProfile {
  std::string_view entry_line;
  // The tray asks for the platform on every connect (and logs it); the main window takes macOS.
  bool query_platform = true;
  std::string_view path_line;
};
inline constexpr ChannelProfile kTrayChannel{"get_unix_domain_socket_channel function called.",
                                             true, "uds_socket_file_path function called."};
inline constexpr ChannelProfile kMainWindowChannel{
    "get_unix_domain_socket_channel function called for StreamManager.", false,
    "uds_socket_file_path function called for Platform."};

// A fresh channel to `socket_name` in `folder`, connected now: the socket is open and served by
// root or this user when it returns. The error carries the system's error text; a connect that
// finds no room within kConnectTimeout, or is stopped (this thread's stop token), fails.
Result<uds::Channel> get_unix_domain_socket_channel(const ChannelProfile& profile,
                                                    std::string_view socket_name,
                                                    std::string_view folder = kUserSocketFolder);

}  // namespace wm::desktop
