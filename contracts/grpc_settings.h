#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>

namespace wm::contracts {

// How long any outgoing call of the plugin may take, waiting for its connection included; a peer
// that never answers must not hold anyone up for longer.
inline constexpr std::chrono::milliseconds kCallDeadline = std::chrono::seconds(30);

// The largest message any of our servers and clients decodes.
inline constexpr int kMaxMessageBytes = 4 * 1024 * 1024;

// Server settings shared by every server of the plugin: messages travel uncompressed (a compressed
// request is refused with UNIMPLEMENTED) and received messages are limited to 4 MiB.
void apply_server_defaults(grpc::ServerBuilder& builder);

// Channel settings for clients that must own their connection: no subchannel sharing across
// channels and no transparent retries, so a connect is one attempt and a drop closes it.
grpc::ChannelArguments dedicated_channel_arguments();

}  // namespace wm::contracts
