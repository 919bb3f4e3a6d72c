#include "common/text_form.h"

#include <gtest/gtest.h>

#include "contracts/message_broker.pb.h"
#include "contracts/networkmanager.pb.h"
#include "contracts/status_text.h"

namespace {

TEST(TextForm, QuotedEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"a\"", R"("a\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("t\tr\rn\n0\0", 8), R"("t\tr\rn\n0\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"e\xcc\x81", R"("e\u{301}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // One replacement mark for each byte of an invalid part.
      {"\xe2\x82x\xff", "\"\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(wm::quoted(c.in), c.out) << c.in;
  EXPECT_EQ(wm::quoted_bytes(std::string("a\"\\\x01\xff\t", 6)), R"(b"a\"\\\x01\xff\t")");
  EXPECT_EQ(wm::quoted_bytes(""), R"(b"")");
}

TEST(TextForm, ContractMessages) {
  tessel::plugins::networkmanager::DeleteRouteRequest del;
  del.set_interface_name("a\"");
  EXPECT_EQ(wm::text_form(del),
            R"(DeleteRouteRequest { destination_cidr: "", interface_name: "a\"", caller_id: "" })");

  tessel::message_broker::ReceiveChannelServerMessage none;
  EXPECT_EQ(wm::text_form(none), "ReceiveChannelServerMessage { server_message: None }");

  tessel::message_broker::ReceiveChannelServerMessage server;
  auto* sync = server.mutable_synchronous_message();
  sync->mutable_tmb_metadata()->set_message_id("m1");
  sync->mutable_message_payload()->set_type("ADD_ROUTE_REQUEST");
  EXPECT_EQ(wm::text_form(server),
            "ReceiveChannelServerMessage { server_message: Some(SynchronousMessage("
            "SynchronousMessage { tmb_metadata: Some(TmbMetadata { version: \"\", timestamp: "
            "\"\", message_id: \"m1\", origin_id: \"\" }), message_payload: Some(MessagePayload "
            "{ version: \"\", r#type: \"ADD_ROUTE_REQUEST\", additional_metadata: \"\", "
            "payload: \"\" }) })) }");

  tessel::message_broker::SynchronousMessage partial;
  EXPECT_EQ(wm::text_form(partial),
            "SynchronousMessage { tmb_metadata: None, message_payload: None }");
}

TEST(TextForm, CallStatus) {
  wm::contracts::CallStatus status{grpc::StatusCode::INVALID_ARGUMENT, "bad \"cidr\"", "", {}};
  status.metadata.emplace_back("content-type", "application/grpc");
  EXPECT_EQ(status.text(),
            R"(status: InvalidArgument, message: "bad \"cidr\"", details: b"", metadata: )"
            R"(MetadataMap { headers: {"content-type": "application/grpc"} })");
  wm::contracts::CallStatus empty{grpc::StatusCode::UNAVAILABLE, "", "", {}};
  EXPECT_EQ(
      empty.text(),
      R"(status: Unavailable, message: "", details: b"", metadata: MetadataMap { headers: {} })");
}

}  // namespace
