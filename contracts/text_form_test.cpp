/*
 * Pins the exact output of the text helpers: quoting, escaping of control characters, cutting to a
 * length, and the forms of protobuf messages and CallStatus. The helper tests are mostly tables of
 * input and expected output, each failure showing its input. Expected values are often raw
 * strings, where a backslash stands for itself: R"("a\"")" is the five characters "a\"" with both
 * outer quotes.
 */
#include "common/text_form.h"

#include <gtest/gtest.h>

#include "contracts/message_broker.pb.h"
#include "contracts/message_text.h"
#include "contracts/networkmanager.pb.h"
#include "contracts/status_text.h"

namespace {

TEST(TextForm, QuotedEscapes) {
  // The length 8 keeps the final NUL in the input, which a plain literal would lose. The combining
  // accent U+0301 (bytes cc 81) is escaped, while the ready-made é (c3 a9) passes unchanged.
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

TEST(TextForm, EscapeControlsKeepsEverythingElse) {
  // Quotes and backslashes pass through, so the result cannot be turned back: a line feed and a
  // backslash followed by n look the same in it. In the C1 case, c2 85 and c2 9f are U+0085 and
  // U+009F, while c2 a0 is U+00A0, the first character past that range.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \"quoted\" back\\slash caf\xc3\xa9", "plain \"quoted\" back\\slash caf\xc3\xa9"},
      {std::string("a\nb\rc\td\0e", 9), R"(a\nb\rc\td\0e)"},
      {"\x1b[1m\x7f", R"(\u{1b}[1m\u{7f})"},
      // C1 controls are escaped; other characters from the same lead byte are not.
      {"\xc2\x85\xc2\x9f\xc2\xa0", "\\u{85}\\u{9f}\xc2\xa0"},
      // Invalid bytes stay as they are, and cannot hide a line feed.
      {"\xc2\n\xff", "\xc2\\n\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(wm::escape_controls(c.in), c.out) << c.in;
}

TEST(TextForm, CutTextKeepsWholeCharacters) {
  // The bound counts bytes, and the mark comes on top of it. In the split case the input has 4 + 2
  // + 1 = 7 bytes; a cut at 5 would fall inside é, so it moves back to 4 and 3 bytes are reported
  // as left out. Text exactly as long as the bound stays whole.
  const struct {
    std::string in;
    size_t bound;
    std::string out;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 5, "longe...[1 more bytes]"},
      // A character that the bound would split is cut off whole.
      {"abcd\xc3\xa9"
       "f",
       5, "abcd...[3 more bytes]"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wm::cut_text(c.in, c.bound), c.out) << c.in;

  tessel::plugins::networkmanager::DeleteRouteRequest del;
  // text_form cuts string fields by the same rule, with kOutsideTextBound as the bound. Ten bytes
  // over it give "[10 more bytes]", and the mark lands inside the quotes of the field.
  del.set_caller_id(std::string(wm::kOutsideTextBound + 10, 'x'));
  EXPECT_EQ(wm::text_form(del),
            "DeleteRouteRequest { destination_cidr: \"\", interface_name: \"\", "
            "caller_id: \"" +
                std::string(wm::kOutsideTextBound, 'x') + "...[10 more bytes]\" }");
}

TEST(TextForm, ContractMessages) {
  tessel::plugins::networkmanager::DeleteRouteRequest del;
  del.set_interface_name("a\"");
  EXPECT_EQ(wm::text_form(del),
            R"(DeleteRouteRequest { destination_cidr: "", interface_name: "a\"", caller_id: "" })");

  // A oneof with no member set prints as None.
  tessel::message_broker::ReceiveChannelServerMessage none;
  EXPECT_EQ(wm::text_form(none), "ReceiveChannelServerMessage { server_message: None }");

  tessel::message_broker::ReceiveChannelServerMessage server;
  // The mutable_ accessors select the oneof member and create the submessages, which is why they
  // print as Some(...) below. String fields left empty still appear, as "", and the field `type`
  // is printed as r#type.
  auto* sync = server.mutable_synchronous_message();
  sync->mutable_tmb_metadata()->set_message_id("m1");
  sync->mutable_message_payload()->set_type("ADD_ROUTE_REQUEST");
  EXPECT_EQ(wm::text_form(server),
            "ReceiveChannelServerMessage { server_message: Some(SynchronousMessage("
            "SynchronousMessage { tmb_metadata: Some(TmbMetadata { version: \"\", timestamp: "
            "\"\", message_id: \"m1\", origin_id: \"\" }), message_payload: Some(MessagePayload "
            "{ version: \"\", r#type: \"ADD_ROUTE_REQUEST\", additional_metadata: \"\", "
            "payload: \"\" }) })) }");

  // Submessages that were never touched are told apart from empty ones: these print None, not Some
  // with empty fields.
  tessel::message_broker::SynchronousMessage partial;
  EXPECT_EQ(wm::text_form(partial),
            "SynchronousMessage { tmb_metadata: None, message_payload: None }");
}

TEST(TextForm, CallStatus) {
  // The braces fill code, message, details and metadata by position, so reordering the fields of
  // CallStatus would break these tests.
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

TEST(TextForm, CallStatusErrorCarriesTheKindOfItsCode) {
  using wm::ErrorKind;
  // INTERNAL stands here for the codes that have no kind of their own.
  const struct {
    grpc::StatusCode code;
    ErrorKind kind;
  } cases[] = {
      {grpc::StatusCode::NOT_FOUND, ErrorKind::kNotFound},
      {grpc::StatusCode::UNAUTHENTICATED, ErrorKind::kUnauthenticated},
      {grpc::StatusCode::UNAVAILABLE, ErrorKind::kUnavailable},
      {grpc::StatusCode::DEADLINE_EXCEEDED, ErrorKind::kDeadlineExceeded},
      {grpc::StatusCode::PERMISSION_DENIED, ErrorKind::kPermissionDenied},
      {grpc::StatusCode::INTERNAL, ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    const wm::contracts::CallStatus status{c.code, "m", "", {}};
    EXPECT_EQ(status.error().kind(), c.kind) << status.text();
    // The error's message is the full status text, not just the "m" that came with the status.
    EXPECT_EQ(status.error().message(), status.text());
  }
}

}  // namespace
