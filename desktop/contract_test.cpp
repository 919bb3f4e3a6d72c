// The user-interface contract on the wire: what we encode, how what arrives is read, and the
// text form of log lines.
#include <gtest/gtest.h>

#include <string>

#include "contracts/message_text.h"
#include "desktop/tessel_shell_ui.pb.h"
#include "desktop/tessel_user_message_broker.pb.h"
#include "desktop/tessel_user_shell.pb.h"

namespace wm::desktop {
namespace {

namespace ui = tessel::shell;
namespace user_broker = tessel::user::message_broker;

// Takes ints so that values such as 0xFF can be listed without a narrowing error where char is
// signed. The length comes from the list, so zero bytes are kept, which a plain C string would cut
// off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string encoded(const google::protobuf::Message& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

// Pins exact bytes. Each field starts with a tag, the field number times 8 plus the wire type:
// 0x32 is 50, or 6 * 8 + 2, so field 6, length-delimited. The byte after it is the length.
TEST(UiContractEncoding, ByteVectors) {
  ui::ShellCommunicationChannelRequest empty;
  ui::ShellCommunicationChannelRequest heartbeat;
  // Calling the mutable accessor is enough to select the variant. Left without fields, it still
  // goes out as a tag and a zero length, which differs from the empty output of a request with
  // nothing set.
  heartbeat.mutable_heartbeat();
  ui::ShellCommunicationChannelRequest auth_status;
  auth_status.mutable_auth_status_request();
  ui::ShellCommunicationChannelRequest local_config;
  local_config.mutable_local_config_auth_initiate_request();
  ui::ShellCommunicationChannelRequest archive;
  archive.mutable_archive_generate_initiate_message();
  ui::PluginMetadata metadata;
  // Set to an empty text on purpose: this field tracks presence, so it is written as 0x0A 0x00
  // rather than left out.
  metadata.set_plugin_auth_token("");
  ui::ShellCommunicationChannelRequest only_metadata;
  *only_metadata.mutable_metadata() = metadata;
  // The metadata's length of 8 in the expected bytes is 3 for the token "1", 3 for the id "p" and
  // 2 for the empty user id, which is written because it was set. The request variant follows as
  // field 2 with length 0.
  ui::ShellCommunicationChannelRequest first;
  first.mutable_metadata()->set_plugin_auth_token("1");
  first.mutable_metadata()->set_plugin_id("p");
  first.mutable_metadata()->set_user_id("");
  first.mutable_connection_status_request();
  ui::ShellCommunicationChannelRequest sign_in;
  sign_in.mutable_auth_initiate_response()->set_org_identifier("ab");

  struct Case {
    const char* name;
    // A reference, so the messages above must outlive the table.
    const google::protobuf::Message& message;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing set", empty, ""},
      {"heartbeat", heartbeat, bytes({0x32, 0x00})},
      {"auth status request", auth_status, bytes({0x3A, 0x00})},
      {"local config", local_config, bytes({0x52, 0x00})},
      {"empty archive folders", archive, bytes({0x22, 0x00})},
      {"metadata alone", metadata, bytes({0x0A, 0x00})},
      {"request with only metadata", only_metadata, bytes({0x0A, 0x02, 0x0A, 0x00})},
      {"first request, fields ascending", first,
       bytes({0x0A, 0x08, 0x0A, 0x01, '1', 0x12, 0x01, 'p', 0x1A, 0x00, 0x12, 0x00})},
      {"sign-in", sign_in, bytes({0x2A, 0x04, 0x0A, 0x02, 'a', 'b'})},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.message), c.expected) << c.name;
}

// Covers what the parser accepts, skips or refuses. Unknown field numbers are passed over, and of
// two different variants the later one wins, while broken framing or a string that is not UTF-8
// fails the whole parse. In the malformed varint row, 0xFF announces a further byte that never
// comes.
TEST(UiContractDecoding, Table) {
  struct Case {
    const char* name;
    std::string wire;
    bool decodes;
    ui::ShellCommunicationChannelResponse::ResponseCase variant;
  };
  using R = ui::ShellCommunicationChannelResponse;
  const Case cases[] = {
      {"empty", "", true, R::RESPONSE_NOT_SET},
      {"only field 9", bytes({0x4A, 0x00}), true, R::RESPONSE_NOT_SET},
      {"field 9 as varint", bytes({0x48, 0x05}), true, R::RESPONSE_NOT_SET},
      {"variant 6 then 7", bytes({0x32, 0x02, 0x0A, 0x00, 0x3A, 0x02, 0x08, 0x01}), true,
       R::kErrorMessage},
      {"status 9 kept", bytes({0x2A, 0x02, 0x08, 0x09}), true, R::kAuthStatusResponse},
      {"title not UTF-8", bytes({0x32, 0x03, 0x0A, 0x01, 0xFF}), false, R::RESPONSE_NOT_SET},
      {"length past the end", bytes({0x32, 0x05, 0x0A}), false, R::RESPONSE_NOT_SET},
      {"malformed varint", bytes({0x2A, 0x02, 0x08, 0xFF}), false, R::RESPONSE_NOT_SET},
      {"field number 0", bytes({0x02, 0x00}), false, R::RESPONSE_NOT_SET},
      // Known field, other wire type: C++ protobuf keeps it as an unknown field and reads on.
      {"variant as varint", bytes({0x08, 0x01}), true, R::RESPONSE_NOT_SET},
  };
  for (const Case& c : cases) {
    R response;
    EXPECT_EQ(response.ParseFromString(c.wire), c.decodes) << c.name;
    // After a failed parse the message may be partly filled, so its variant is not compared; the
    // last column of such rows is a filler.
    if (c.decodes) {
      EXPECT_EQ(response.response_case(), c.variant) << c.name;
    }
  }

  // 0x3A is field 7, and the inner 0x08 0x09 sets its enum field to 9. The number survives
  // although the enum has no name for it.
  R error;
  ASSERT_TRUE(error.ParseFromString(bytes({0x3A, 0x02, 0x08, 0x09})));
  EXPECT_EQ(error.error_message().error(), 9);

  // The inner 0x12 0x00 is field 2 with length 0: a path that is present but empty, which must
  // stay distinct from one that was not sent.
  R archive;
  ASSERT_TRUE(archive.ParseFromString(bytes({0x1A, 0x02, 0x12, 0x00})));
  EXPECT_TRUE(archive.archive_generate_status_message().has_archive_path());
  EXPECT_EQ(archive.archive_generate_status_message().archive_path(), "");
  EXPECT_FALSE(archive.archive_generate_status_message().has_error_message());

  R merged;  // the same variant twice merges field by field
  // Both parts carry tag 0x12, field 2: the first holds only the URL "u", the second only the
  // status code 7. Both values must survive, whereas a different variant would have replaced the
  // first.
  ASSERT_TRUE(merged.ParseFromString(bytes({0x12, 0x03, 0x12, 0x01, 'u', 0x12, 0x02, 0x08, 0x07})));
  EXPECT_EQ(merged.auth_config_response().auth_url(), "u");
  EXPECT_EQ(merged.auth_config_response().status_code(), 7);

  tessel::user::shell::PluginTokenResponse token;
  ASSERT_TRUE(token.ParseFromString(bytes({0x0A, 0x01, 't'})));
  EXPECT_FALSE(token.has_token_expiration());
}

TEST(UiContractTextForm, Examples) {
  ui::ShellCommunicationChannelResponse error;
  error.mutable_error_message()->set_error(ui::NoInternetConnection);
  EXPECT_EQ(text_form(error, EnumText::Name),
            "ShellCommunicationChannelResponse { response: Some(ErrorMessage(ErrorMessage { "
            "error: NoInternetConnection })) }");
  // The cast makes a value without an enumerator, and the text form then falls back to the bare
  // number.
  error.mutable_error_message()->set_error(static_cast<ui::ErrorType>(9));
  EXPECT_EQ(text_form(error.error_message(), EnumText::Name), "ErrorMessage { error: 9 }");

  ui::ShellCommunicationChannelRequest request;
  // In the text form, fields with presence show as Some or None, so this empty token prints as
  // Some(""), the unset user id as None, and the plain plugin id without a wrapper. A variant
  // without fields prints as its type name alone.
  request.mutable_metadata()->set_plugin_auth_token("");
  request.mutable_metadata()->set_plugin_id("com.zarn.tessel-app");
  request.mutable_auth_status_request();
  EXPECT_EQ(text_form(request, EnumText::Name),
            "ShellCommunicationChannelRequest { metadata: Some(PluginMetadata { "
            "plugin_auth_token: Some(\"\"), plugin_id: \"com.zarn.tessel-app\", user_id: None }), "
            "request: Some(AuthStatusRequest(AuthStatusRequest)) }");

  ui::ShellCommunicationChannelRequest heartbeat;
  heartbeat.mutable_heartbeat();
  EXPECT_EQ(text_form(heartbeat, EnumText::Name),
            "ShellCommunicationChannelRequest { metadata: None, request: "
            "Some(Heartbeat(StreamHeartbeat)) }");

  ui::ShellCommunicationChannelResponse status;
  auto* ozta = status.mutable_connection_status_response()->mutable_ozta_plugin_status();
  ozta->set_overall_connection_status(tessel::shared::Connected);
  auto* qevo = ozta->add_qevo_connections();
  // The quote inside the id checks that strings are escaped. The region is left unset and prints
  // as an empty text, not as None.
  qevo->set_qevo_id("q\"1");
  qevo->set_qevo_connection_status(tessel::shared::QevoConnecting);
  EXPECT_EQ(text_form(status.connection_status_response(), EnumText::Name),
            "ConnectionStatusResponse { ozta_plugin_status: Some(OztaPluginStatus { "
            "overall_connection_status: Connected, qevo_connections: [QevoConnectionState { "
            "qevo_id: \"q\\\"1\", region: \"\", qevo_connection_status: QevoConnecting }] }) }");

  tessel::user::shell::PluginTokenResponse token;
  token.mutable_token_expiration()->set_seconds(5);
  EXPECT_EQ(text_form(token, EnumText::Name),
            "PluginTokenResponse { plugin_auth_token: \"\", token_expiration: Some(Timestamp { "
            "seconds: 5, nanos: 0 }) }");
}

// Checks replies by their bytes and server messages by which parts count as present after parsing.
TEST(UserBrokerContract, RepliesAndServerMessages) {
  user_broker::ReceiveChannelClientMessage reply;
  auto* response = reply.mutable_synchronous_message_response();
  response->mutable_message_response_payload()->mutable_error_info();
  // Three nested messages, read from the outside: field 3 with length 4, field 2 with length 2,
  // field 5 with length 0. The error info has no fields yet but is still sent.
  EXPECT_EQ(encoded(reply), bytes({0x1A, 0x04, 0x12, 0x02, 0x2A, 0x00}));
  response->mutable_message_response_payload()->mutable_error_info()->set_error_code(400);
  // 400 is 3 * 128 + 16, and a varint sends the low seven bits first: 16 with the continuation bit
  // is 0x90, then 0x03.
  EXPECT_EQ(encoded(response->message_response_payload().error_info()), bytes({0x08, 0x90, 0x03}));
  response->mutable_message_response_payload()->mutable_error_info()->set_error_code(-1);
  // A negative number is sign-extended to 64 bits, which takes a ten-byte varint; the tag makes it
  // 11.
  EXPECT_EQ(encoded(response->message_response_payload().error_info()).size(), 11u);
  user_broker::SynchronousMessageResponse id_only;
  id_only.set_message_id("m");
  EXPECT_EQ(encoded(id_only), bytes({0x0A, 0x01, 'm'}));

  user_broker::ReceiveChannelServerMessage server;
  // 0x1A is field 3, not the synchronous message, which is field 4 (0x22) below. ParseFromString
  // clears the message first, so `server` can be reused.
  ASSERT_TRUE(server.ParseFromString(bytes({0x1A, 0x00})));
  EXPECT_FALSE(server.has_synchronous_message());
  ASSERT_TRUE(server.ParseFromString(bytes({0x22, 0x00})));
  EXPECT_TRUE(server.has_synchronous_message());
  EXPECT_FALSE(server.synchronous_message().has_tmb_metadata());
  EXPECT_FALSE(server.synchronous_message().has_message_payload());
  // The lengths 5, 3 and 1 all fit, so the framing is sound; the lone 0xFF in the innermost string
  // is not UTF-8, and that fails the outer message as well.
  EXPECT_FALSE(server.ParseFromString(bytes({0x22, 0x05, 0x12, 0x03, 0x22, 0x01, 0xFF})));
}

}  // namespace
}  // namespace wm::desktop
