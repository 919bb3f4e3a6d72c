/*
 * Pins the wire format of the contract messages. One test serializes messages and compares the
 * bytes; the other parses handmade bytes and checks what a reader then sees. Together they catch a
 * changed field number, type or presence in the fields they use. In the byte strings a tag is the
 * field number times 8 plus the wire type, which is 0 for a varint, 2 for a length-delimited value
 * and 5 for four fixed bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "contracts/message_broker.pb.h"
#include "contracts/networkmanager.pb.h"
#include "contracts/tessel_plugins.pb.h"
#include "contracts/tessel_shell.pb.h"

namespace {

namespace tp = tessel::plugins;
namespace mb = tessel::message_broker;

// Appends one by one, so zero bytes are kept, and takes ints so that values above 0x7F need no
// cast in the tests.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

struct EncodeCase {
  const char* name;
  std::string encoded;
  std::string expected;
};

TEST(Encoding, ResponsesEncodeToTheExpectedBytes) {
  const std::string ok_text = "Network manager successfully processed the request";

  tp::HeartbeatResponse early;
  early.set_status(1);

  tp::InitializeResponse initialized;
  // 200 needs two varint bytes, C8 01: 0x48 is 72, plus 1 * 128. The text after it has 50 bytes,
  // hence the length 0x32.
  initialized.set_status_code(200);
  initialized.set_message(ok_text);

  tp::ShutdownResponse shutting;
  shutting.set_status_code(200);
  shutting.set_message("Shutting down...");

  tp::ShutdownResponse empty_shutdown_message;
  // This field tracks presence, so setting it to "" still writes its tag and a zero length.
  empty_shutdown_message.set_message("");

  tp::InitializeResponse empty_initialize_message;
  // Here the field has no presence, so an empty text equals the default and is left out.
  empty_initialize_message.set_message("");

  tp::ActivateResponse empty_status;
  // The mutable call alone marks the submessage as set, which is enough to write it with length 0.
  empty_status.mutable_plugin_connection_status();

  tp::InitializeResponse negative;
  // A negative int32 is widened to 64 bits, which makes ten groups of seven bits: nine FF bytes
  // and a final 01.
  negative.set_status_code(-1);

  tp::HeartbeatResponse overall_seven;
  overall_seven.mutable_plugin_connection_status()
      ->mutable_ozta_plugin_status()
      ->set_overall_connection_status(static_cast<tessel::shared::OverallConnectionStatus>(7));

  mb::MessageResponsePayload with_error;
  // 400 is written as 90 03: 0x10 is 16, plus 3 * 128.
  with_error.mutable_error_info()->set_error_code(400);

  mb::SynchronousMessageResponse empty_payload;
  empty_payload.mutable_message_response_payload();

  const EncodeCase cases[] = {
      {"early heartbeat", early.SerializeAsString(), bytes({0x10, 0x01})},
      {"initialize ok", initialized.SerializeAsString(),
       bytes({0x08, 0xC8, 0x01, 0x12, 0x32}) + ok_text},
      {"shutdown", shutting.SerializeAsString(),
       bytes({0x08, 0xC8, 0x01, 0x12, 0x10}) + "Shutting down..."},
      {"shutdown empty message is present", empty_shutdown_message.SerializeAsString(),
       bytes({0x12, 0x00})},
      {"initialize empty message is absent", empty_initialize_message.SerializeAsString(), ""},
      {"set but empty connection status", empty_status.SerializeAsString(), bytes({0x1A, 0x00})},
      {"negative status code takes ten bytes", negative.SerializeAsString(),
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"open enum value", overall_seven.SerializeAsString(),
       bytes({0x1A, 0x04, 0x0A, 0x02, 0x08, 0x07})},
      {"error info 400", with_error.SerializeAsString(), bytes({0x2A, 0x03, 0x08, 0x90, 0x03})},
      {"empty response payload still written", empty_payload.SerializeAsString(),
       bytes({0x12, 0x00})},
      {"empty token request", tessel::shell::PluginTokenRequest().SerializeAsString(), ""},
      {"empty route request",
       tessel::plugins::networkmanager::AddRouteRequest().SerializeAsString(), ""},
  };
  for (const auto& c : cases) {
    // The name tells which row failed, and EXPECT lets the remaining rows run.
    EXPECT_EQ(c.encoded, c.expected) << c.name;
  }
}

TEST(Decoding, EmptyBodiesUnknownFieldsAndMerges) {
  tp::InitializeRequest init;
  ASSERT_TRUE(init.ParseFromString(""));
  EXPECT_FALSE(init.has_configuration_json());

  // Unknown fields of any wire type are accepted; proto3 C++ keeps them as unknown fields, which
  // never reach a reader of the known ones.
  tp::HeartbeatRequest heartbeat;
  // The bytes hold field 1 as a varint, field 2 as a one-byte text and field 3 as four fixed
  // bytes.
  ASSERT_TRUE(heartbeat.ParseFromString(bytes({0x08, 0x05, 0x12, 0x01, 'x', 0x1D, 1, 2, 3, 4})));
  // A zero tag means field number 0, which is not allowed, so the parse fails.
  EXPECT_FALSE(heartbeat.ParseFromString(bytes({0x00})));

  // configuration_json given twice is merged: the later type_url wins, the earlier value stays.
  const std::string first = bytes({0x0A, 0x07, 0x0A, 0x01, 'a', 0x12, 0x02, 'v', '1'});
  const std::string second = bytes({0x0A, 0x03, 0x0A, 0x01, 'b'});
  ASSERT_TRUE(init.ParseFromString(first + second));
  EXPECT_EQ(init.configuration_json().type_url(), "b");
  EXPECT_EQ(init.configuration_json().value(), "v1");

  tessel::shell::StoreDataResponse store;
  ASSERT_TRUE(store.ParseFromString(bytes({0x08, 0x02})));
  // A bool is a varint on the wire, and any nonzero value, here 2, reads as true.
  EXPECT_TRUE(store.status());
  ASSERT_TRUE(store.ParseFromString(""));
  // ParseFromString clears the message first, so nothing of the earlier parse is left.
  EXPECT_FALSE(store.status());

  tessel::shell::PluginTokenResponse token;
  // 0xFF is never valid UTF-8, and proto3 string fields refuse such text when parsed.
  EXPECT_FALSE(token.ParseFromString(bytes({0x0A, 0x01, 0xFF})));
  ASSERT_TRUE(token.ParseFromString(bytes({0x12, 0x02, 0x08, 0x05})));
  EXPECT_EQ(token.plugin_auth_token(), "");
  EXPECT_TRUE(token.has_token_expiration());

  // A later field 1 of a route request replaces the earlier. protobuf C++ keeps a known field
  // sent with the wrong wire type as an unknown field, so the string reads empty.
  tessel::plugins::networkmanager::AddRouteRequest route;
  ASSERT_TRUE(route.ParseFromString(bytes({0x0A, 0x01, 'a', 0x0A, 0x01, 'b'})));
  EXPECT_EQ(route.destination_cidr(), "b");
  ASSERT_TRUE(route.ParseFromString(bytes({0x10, 0x01})));
  EXPECT_EQ(route.interface_name(), "");

  // Broker: tag 4 twice merges, tag 3 then tag 4 keeps only the synchronous message.
  mb::ReceiveChannelServerMessage server;
  const std::string sync_a = bytes({0x22, 0x07, 0x0A, 0x05, 0x0A, 0x01, 'v', 0x1A, 0x00});
  // This second part has no version, so "v" stays, while its "m" replaces the empty message id of
  // the first.
  const std::string sync_b = bytes({0x22, 0x05, 0x0A, 0x03, 0x1A, 0x01, 'm'});
  ASSERT_TRUE(server.ParseFromString(sync_a + sync_b));
  EXPECT_EQ(server.synchronous_message().tmb_metadata().version(), "v");
  EXPECT_EQ(server.synchronous_message().tmb_metadata().message_id(), "m");
  const std::string subscription = bytes({0x1A, 0x02, 0x12, 0x00});
  ASSERT_TRUE(server.ParseFromString(subscription + sync_b));
  EXPECT_TRUE(server.has_synchronous_message());
  // Tag 0x2A is field 5, which selects no member of the oneof.
  ASSERT_TRUE(server.ParseFromString(bytes({0x2A, 0x00})));
  EXPECT_EQ(server.server_message_case(), mb::ReceiveChannelServerMessage::SERVER_MESSAGE_NOT_SET);
}

}  // namespace
