#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "common/result.h"
#include "plugin-lib/filesystem.h"
#include "uds/channel.h"

namespace wm::nm::net {

using uds::Channel;
using uds::connect_unix;

// A maker of channels to sockets in a socket folder.
template <class T>
concept CreateChannel = requires(std::string name, std::string folder) {
  { T::open(std::move(name), std::move(folder)) } -> std::same_as<Result<Channel>>;
};

// Channels to the shell side's sockets; the authority stands for the placeholder URI
// "http://0.0.0.0:54322" that the peers expect.
struct UdsChannel {
  static constexpr std::string_view kAuthority = "0.0.0.0:54322";
  // `socket_name` is a file name without folder, appended to the folder as given.
  static Result<Channel> open(std::string socket_name,
                              std::string socket_folder = std::string(plugin::kSocketFolder));
};
static_assert(CreateChannel<UdsChannel>);

}  // namespace wm::nm::net
