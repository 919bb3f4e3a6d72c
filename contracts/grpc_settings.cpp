/*
 * Sets the gRPC options shared by servers and by dedicated clients; they take effect only when
 * applied before the server or channel is built.
 */
#include "contracts/grpc_settings.h"

namespace wm::contracts {

void apply_server_defaults(grpc::ServerBuilder& builder) {
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  // -1 lifts the limit on sending.
  builder.SetMaxSendMessageSize(-1);
}

grpc::ChannelArguments dedicated_channel_arguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  return args;
}

}  // namespace wm::contracts
