/*
 * Runs broker messages through handle_synchronous_message against a fake Routes service and
 * compares the replies in their text form. The first test is a table: a case gives the message, an
 * optional refusal by the fake, and the expected reply, recorded calls and standard output. The
 * second test points at a service that has gone, to pin down that the connection is tried before
 * the body is read. The helpers at the top build the messages and the expected texts.
 */
#include "network-manager/broker/broker_dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/testing/temp_folder.h"
#include "common/text_form.h"
#include "contracts/message_text.h"
#include "network-manager/broker/route_request_fake_routes.h"

namespace {

namespace broker = tessel::message_broker;

// Both parts are present even when their values are empty, since the mutable accessors create
// them; a test of a missing part has to clear it afterwards.
broker::SynchronousMessage request(const std::string& message_id, const std::string& origin,
                                   const std::string& type, const std::string& payload) {
  broker::SynchronousMessage message;
  message.mutable_tmb_metadata()->set_version("1.0");
  message.mutable_tmb_metadata()->set_message_id(message_id);
  message.mutable_tmb_metadata()->set_origin_id(origin);
  message.mutable_message_payload()->set_type(type);
  message.mutable_message_payload()->set_payload(payload);
  return message;
}

std::string success(const std::string& type, const std::string& payload) {
  return R"(MessageResponsePayload { version: "1.0", r#type: )" + wm::quoted(type) +
         R"(, additional_metadata: "", payload: )" + wm::quoted(payload) + ", error_info: None }";
}

// Differs from a success in two places: the payload is empty and error_info holds code 400 with
// the message.
std::string failure(const std::string& type, const std::string& message) {
  return R"(MessageResponsePayload { version: "1.0", r#type: )" + wm::quoted(type) +
         R"(, additional_metadata: "", payload: "", error_info: Some(ErrorInfo { error_code: 400, error_message: )" +
         wm::quoted(message) + " }) }";
}

// The caller_id in this body must not get through: the expected call below names "app", the
// sender, so a handler that used the body's value would fail the test.
constexpr const char* kAddBody =
    R"({"destination_cidr":"10.1.0.0/16","interface_name":"eth0","gateway":"10.0.0.1","caller_id":"someone-else"})";
constexpr const char* kAddCall =
    R"(AddRouteRequest { destination_cidr: "10.1.0.0/16", interface_name: "eth0", gateway: "10.0.0.1", caller_id: "app" })";

// `refusal` makes the fake Routes service answer with that status; `calls` is what reached it,
// empty when the request failed earlier.
struct DispatchCase {
  const char* name;
  broker::SynchronousMessage message;
  std::optional<grpc::Status> refusal;
  std::string reply;
  std::vector<std::string> calls;
  std::string output;
};

TEST(BrokerDispatch, OneReplyPerMessage) {
  wm::test_support::TempFolder temp("dispatch-test");
  // Holds no shell socket, so a restore gets past the Routes connection and then fails on the
  // storage client.
  const std::string empty_folder = temp.path().string() + "/";
  // Two lines, one from before and one from after the body is parsed: the case with a broken body
  // expects only the first.
  const std::string added =
      "Received add route request from caller: app\n"
      "Add route request from caller: app\n";
  // The type stays set, so the reply can still name it although the metadata is gone.
  broker::SynchronousMessage no_metadata = request("", "", "ADD_ROUTE_REQUEST", kAddBody);
  no_metadata.clear_tmb_metadata();
  broker::SynchronousMessage no_payload = request("m9", "app", "", "");
  no_payload.clear_message_payload();

  // The second case passes its body as a JSON array, with the fields by position and null for the
  // caller. Error positions count from 1: in "{oops" column 2 is the first o, in "{}" it is the
  // closing brace.
  const DispatchCase cases[] = {
      {"add, body caller replaced by the sender",
       request("m1", "app", "ADD_ROUTE_REQUEST", kAddBody),
       {},
       success("ADD_ROUTE_REQUEST", "Successfully added route"),
       {kAddCall},
       added},
      {"add, empty sender and message id",
       request("", "", "ADD_ROUTE_REQUEST", R"(["10.1.0.0/16","","",null])"),
       {},
       success("ADD_ROUTE_REQUEST", "Successfully added route"),
       {R"(AddRouteRequest { destination_cidr: "10.1.0.0/16", interface_name: "", gateway: "", caller_id: "" })"},
       "Received add route request from caller: \nAdd route request from caller: \n"},
      {"delete",
       request("m2", "app", "DELETE_ROUTE_REQUEST",
               R"({"destination_cidr":"10.1.0.0/16","interface_name":"eth0"})"),
       {},
       success("DELETE_ROUTE_REQUEST", "Successfully deleted route."),
       {R"(DeleteRouteRequest { destination_cidr: "10.1.0.0/16", interface_name: "eth0", caller_id: "app" })"},
       ""},
      {"add, body not JSON",
       request("m3", "app", "ADD_ROUTE_REQUEST", "{oops"),
       {},
       failure("ADD_ROUTE_REQUEST",
               "syntax error while parsing object key - invalid literal; expected "
               "string literal at line 1 column 2"),
       {},
       "Received add route request from caller: app\n"},
      {"delete, member missing",
       request("m4", "app", "DELETE_ROUTE_REQUEST", "{}"),
       {},
       failure("DELETE_ROUTE_REQUEST", "missing field `destination_cidr` at line 1 column 2"),
       {},
       ""},
      {"add refused by the Routes service",
       request("m5", "app", "ADD_ROUTE_REQUEST", kAddBody),
       grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid destination"),
       failure(
           "ADD_ROUTE_REQUEST",
           R"(status: InvalidArgument, message: "Invalid destination", details: b"", metadata: MetadataMap { headers: {} })"),
       {kAddCall},
       added},
      {"type in lower case",
       request("m6", "app", "add_route_request", kAddBody),
       {},
       failure("add_route_request", "No available operation for given r#type"),
       {},
       ""},
      {"type with a blank",
       request("m7", "app", "ADD_ROUTE_REQUEST ", kAddBody),
       {},
       failure("ADD_ROUTE_REQUEST ", "No available operation for given r#type"),
       {},
       ""},
      {"restore without the shell",
       request("m8", "app", "RESTORE_ROUTE_REQUEST", "not json"),
       {},
       failure("RESTORE_ROUTE_REQUEST", "Failed to connect storage client"),
       {},
       ""},
      {"no metadata",
       no_metadata,
       {},
       failure("ADD_ROUTE_REQUEST", "Synchronous message without tmb_metadata"),
       {},
       ""},
      {"no payload",
       no_payload,
       {},
       failure("", "Synchronous message without message_payload"),
       {},
       ""},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps recorded calls and a refusal from leaking into the next.
    wm::nm::testing::FakeRoutes routes;
    if (c.refusal) routes.refuse(*c.refusal);
    testing::internal::CaptureStdout();
    const auto response = wm::nm::server::handle_synchronous_message(
        c.message, std::string("token"), {routes.uri(), empty_folder});
    // Ends the capture before a check can print, so a failure message is not swallowed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.name;
    EXPECT_EQ(response.message_id(), c.message.tmb_metadata().message_id()) << c.name;
    EXPECT_EQ(wm::text_form(response.message_response_payload()), c.reply) << c.name;
    EXPECT_EQ(routes.calls(), c.calls) << c.name;
  }
}

TEST(BrokerDispatch, RoutesServiceDownComesBeforeTheBody) {
  std::string uri;
  {
    // Destroyed at the end of this block, which leaves a URI that nobody answers.
    wm::nm::testing::FakeRoutes gone;
    uri = gone.uri();
  }
  for (const char* type : {"ADD_ROUTE_REQUEST", "DELETE_ROUTE_REQUEST", "RESTORE_ROUTE_REQUEST"}) {
    testing::internal::CaptureStdout();
    const auto response = wm::nm::server::handle_synchronous_message(
        request("m", "app", type, "not json"), std::nullopt, {uri, "/nonexistent/"});
    testing::internal::GetCapturedStdout();
    // With Routes up, this body would give an add a syntax error and the missing folder would give
    // a restore a storage error, so "transport error" for all three types shows that Routes is
    // contacted first.
    EXPECT_EQ(wm::text_form(response.message_response_payload()), failure(type, "transport error"));
  }
}

}  // namespace
