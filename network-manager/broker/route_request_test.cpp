#include "network-manager/broker/route_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/unique_fd.h"
#include "contracts/message_text.h"
#include "network-manager/broker/route_request_fake_routes.h"
#include "plugin-lib/logging.h"
#include "tools/standin_shell/in_process_shell.h"

namespace {

using wm::nm::AddRouteRequestWrapper;
using wm::nm::DeleteRouteRequestWrapper;

// One row of a reader table. The expected caller id is nullopt both for a body without the member
// and for one that sets it to null.
struct WrapperCase {
  const char* name;
  const char* text;
  // Empty: the text reads; else the error's full text.
  std::string error;
  std::optional<std::string> caller_id = std::nullopt;
};

TEST(RouteRequestWrappers, ReadAddBodies) {
  // Columns count from 1 and point at where the reader noticed the fault. In the missing-member
  // row that is the closing brace, character 24 of the second line; in the duplicate row it is the
  // closing quote of the second "gateway" key, character 68. The short array is reported at its
  // closing bracket, character 13.
  const WrapperCase cases[] = {
      {"object",
       R"({"destination_cidr":"10.1.0.0/16","interface_name":"eth0","gateway":"10.0.0.1","caller_id":"app","x":[1]})",
       "", "app"},
      {"object without caller",
       R"({"gateway":"10.0.0.1","interface_name":"eth0","destination_cidr":"10.1.0.0/16"})", ""},
      {"null caller",
       R"({"destination_cidr":"10.1.0.0/16","interface_name":"eth0","gateway":"10.0.0.1","caller_id":null})",
       ""},
      {"positional array", R"(["10.1.0.0/16","eth0","10.0.0.1","app"])", "", "app"},
      {"missing member", "{\"destination_cidr\":\"10.1.0.0/16\",\n\"interface_name\":\"eth0\"}",
       "missing field `gateway` at line 2 column 24"},
      {"member twice",
       R"({"destination_cidr":"a","interface_name":"b","gateway":"c","gateway":"d"})",
       "duplicate key `gateway` at line 1 column 68"},
      {"non-text value", R"({"destination_cidr":"a","interface_name":7,"gateway":"c"})",
       "invalid type: integer `7`, expected a string at line 1 column 42"},
      {"short array", R"(["a","b","c"])",
       "invalid length 3, expected struct AddRouteRequestWrapper with 4 elements at line 1 column "
       "13"},
      {"not json", "route please",
       "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"empty", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto body = wm::nm::read_add_route_request_wrapper(c.text);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so later rows do not run; a failed EXPECT lets them
      // go on. The row name in the message tells which case broke.
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().full(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(body) << c.name << ": " << body.error().full();
    // The rows that read are compared with the same three values, so a new good row must use these
    // and may differ in form and caller id.
    EXPECT_EQ(*body, (AddRouteRequestWrapper{"10.1.0.0/16", "eth0", "10.0.0.1", c.caller_id}))
        << c.name;
  }
}

TEST(RouteRequestWrappers, ReadDeleteBodies) {
  // An empty interface name is a valid value, unlike a missing one. The gateway row holds a number
  // where the add reader would demand text, which shows that unknown members are skipped without a
  // type check. Column 60 in the last row is the final letter of "true".
  const WrapperCase cases[] = {
      {"object", R"({"caller_id":"app","interface_name":"","destination_cidr":"10.1.0.0/16"})", "",
       "app"},
      {"positional array", R"(["10.1.0.0/16","",null])", ""},
      {"gateway is another member",
       R"({"destination_cidr":"10.1.0.0/16","interface_name":"","gateway":1})", ""},
      {"missing member", R"({"destination_cidr":"10.1.0.0/16"})",
       "missing field `interface_name` at line 1 column 34"},
      {"non-text caller", R"({"destination_cidr":"a","interface_name":"","caller_id":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 60"},
  };
  for (const auto& c : cases) {
    const auto body = wm::nm::read_delete_route_request_wrapper(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().full(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(body) << c.name << ": " << body.error().full();
    EXPECT_EQ(*body, (DeleteRouteRequestWrapper{"10.1.0.0/16", "", c.caller_id})) << c.name;
  }
}

TEST(RouteRequestWrappers, ContractForms) {
  EXPECT_EQ(
      wm::text_form(wm::nm::to_contract(AddRouteRequestWrapper{"a/1", "i", "g", {}})),
      R"(AddRouteRequest { destination_cidr: "a/1", interface_name: "i", gateway: "g", caller_id: "" })");
  EXPECT_EQ(
      wm::text_form(wm::nm::to_contract(DeleteRouteRequestWrapper{"a/1", "i", "c"})),
      R"(DeleteRouteRequest { destination_cidr: "a/1", interface_name: "i", caller_id: "c" })");
  EXPECT_EQ(
      wm::text_form(wm::nm::to_delete_request({"10.9.0.0", 16, "eth1", "10.0.0.1", "c"})),
      R"(DeleteRouteRequest { destination_cidr: "10.9.0.0/16", interface_name: "eth1", caller_id: "c" })");
}

// The restore against a fake Routes service and the stand-in shell's storage in this process.
class Restore : public testing::Test {
 protected:
  // The shell has to run before a token is issued. The token goes to the same application name
  // that the tests store their records under.
  Restore() {
    shell_.start();
    token_ = shell_.state().issue_token("com.zarn.nm");
    wm::plugin::set_test_log_sink([this](const wm::plugin::LogRecord& r) {
      // The sink sees records of other targets as well, so the filter keeps the exact comparison
      // of log lines to those of the request code.
      if (r.target.ends_with("tmb_route_requests")) logs_.push_back(r.text);
    });
  }
  // The sink holds a pointer to this fixture, so it is taken out before the members are destroyed.
  ~Restore() override { wm::plugin::set_test_log_sink({}); }

  wm::Result<wm::nm::MessageResponsePayload> restore(const std::string& caller,
                                                     std::optional<std::string> token) {
    // The address and the folder are set and the other options keep their defaults. Among them is
    // the expected server uid 0, so the fake, which runs in this process, passes the owner check
    // when the tests run as root.
    return wm::nm::restore_route_request(caller, token, {routes_.uri(), shell_.folder()});
  }

  wm::tools::InProcessShell shell_{"restore-test"};
  std::string token_;
  // The fixture is built anew for each test, so recorded calls start at zero and no refusal
  // carries over.
  wm::nm::testing::FakeRoutes routes_;
  std::vector<std::string> logs_;
};

// Three entries with prefix lengths 16, 24 and 8: one complete, one without a gateway, one without
// device and gateway. The keys are in rising order, and the expected deletes come in that order
// too.
constexpr const char* kThreeRoutes =
    R"({"10.1.0.0":{"destination":"10.1.0.0","netmask":16,"device":"eth0","gateway":"10.0.0.1","caller_id":"app"},)"
    R"("10.2.0.0":{"destination":"10.2.0.0","netmask":24,"device":"eth1","gateway":"","caller_id":"app"},)"
    R"("10.3.0.0":{"destination":"10.3.0.0","netmask":8,"device":"","gateway":"","caller_id":"app"}})";

TEST_F(Restore, DeletesEveryOwnedRouteAsTheSender) {
  // The key is the owner prefix followed by the sender, so a restore for "app" looks up this
  // entry.
  ASSERT_TRUE(shell_.state().store("com.zarn.nm", "NM-route-owner-app", kThreeRoutes));
  const auto reply = restore("app", token_);
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(
      wm::text_form(*reply),
      R"(MessageResponsePayload { version: "1.0", r#type: "RESTORE_ROUTE_REQUEST", additional_metadata: "", payload: "Successfully restored routes from caller: app.", error_info: None })");
  // Comparing whole vectors checks the order and the number of the deletes as well as their
  // content.
  EXPECT_EQ(
      routes_.calls(),
      (std::vector<std::string>{
          R"(DeleteRouteRequest { destination_cidr: "10.1.0.0/16", interface_name: "eth0", caller_id: "app" })",
          R"(DeleteRouteRequest { destination_cidr: "10.2.0.0/24", interface_name: "eth1", caller_id: "app" })",
          R"(DeleteRouteRequest { destination_cidr: "10.3.0.0/8", interface_name: "", caller_id: "app" })"}));
  EXPECT_EQ(logs_, (std::vector<std::string>{"Starting restore route request from caller: app",
                                             "Attempting to delete routes owned by caller: app",
                                             "Successfully deleted routes"}));
}

TEST_F(Restore, FirstRefusalEndsIt) {
  ASSERT_TRUE(shell_.state().store("com.zarn.nm", "NM-route-owner-app", kThreeRoutes));
  // The 1 lets the first delete through and refuses from the second on, so the fake records two
  // calls and the third route is not tried.
  routes_.refuse({grpc::StatusCode::INTERNAL, "Failed to delete a route: gone"}, 1);
  const auto reply = restore("app", token_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      reply.error().message(),
      R"(status: Internal, message: "Failed to delete a route: gone", details: b"", metadata: MetadataMap { headers: {} })");
  EXPECT_EQ(routes_.calls().size(), 2u);
}

TEST_F(Restore, Failures) {
  // Each sender has its own record: "empty" is a valid record without routes, "blank" is stored
  // but has no text, "bad" has a number where a route belongs. The sender "never" used below has
  // no record at all.
  ASSERT_TRUE(shell_.state().store("com.zarn.nm", "NM-route-owner-empty", "{}"));
  ASSERT_TRUE(shell_.state().store("com.zarn.nm", "NM-route-owner-blank", ""));
  ASSERT_TRUE(shell_.state().store("com.zarn.nm", "NM-route-owner-bad", "{\"x\":1}"));
  EXPECT_TRUE(restore("empty", token_));
  EXPECT_TRUE(restore("blank", token_)
                  .error()
                  .message()
                  .starts_with("syntax error while parsing value - unexpected end of input"));
  // In {"x":1} the value 1 is the sixth character, which gives column 6.
  EXPECT_EQ(restore("bad", token_).error().message(),
            "invalid type: integer `1`, expected struct AddRouteRequest at line 1 column 6");
  EXPECT_TRUE(restore("never", token_).error().message().starts_with("status: NotFound, "));
  EXPECT_EQ(restore("empty", std::nullopt).error().message(), "Auth token needed to retrieve data");
  // The restores so far either failed before their first delete or had no route to delete, so the
  // fake has seen no call.
  EXPECT_TRUE(routes_.calls().empty());

  // With the shell gone and the Routes fake still up, the error must be the storage one. The next
  // call has both down and must report the Routes connection, which pins the order in which they
  // are opened.
  shell_.stop();
  EXPECT_EQ(restore("empty", token_).error().message(), "Failed to connect storage client");
  const auto down =
      wm::nm::restore_route_request("empty", token_, {"http://[::1]:1", shell_.folder()});
  EXPECT_EQ(down.error().message(), "transport error");
}

// A listener on a free [::1] port whose connections are accepted by a thread that acts as `uid`
// (the kernel names the accepting user as the owner of the server end), or never accepted.
class ForeignServer {
 public:
  ForeignServer(uid_t uid, bool accepts) {
    listener_ = wm::UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here on the kernel completes connections by itself, up to the backlog, so a client can
    // connect even when accept is not called. The case of a server that does not accept rests on
    // this.
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    // The bind asked for port 0, so the port the kernel chose has to be read back.
    port_ = ntohs(addr.sin6_port);
    if (!accepts) return;
    // On Linux the filesystem uid belongs to a single thread, so the change stays in this one and
    // the rest of the process keeps its user. It must come before the accept, since the accepted
    // socket gets its owner there.
    acceptor_ = std::thread([this, uid] {
      ::setfsuid(uid);
      wm::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Everything the client sends until it hangs up.
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0) received_ += static_cast<size_t>(n);
    });
  }
  ~ForeignServer() {
    // The thread ends once a client has connected and hung up. A server that accepts must
    // therefore get a connection in its test, or this join waits without end.
    if (acceptor_.joinable()) acceptor_.join();
  }
  std::string uri() const { return "http://[::1]:" + std::to_string(port_); }
  size_t received() {
    // Joining first makes the count final and lets it be a plain integer, written by one thread
    // and read by another. A second call, or the destructor after it, finds the thread already
    // joined.
    if (acceptor_.joinable()) acceptor_.join();
    return received_;
  }

 private:
  wm::UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  size_t received_ = 0;
};

TEST(RouteRequestServerCheck, OnlyAServerOfTheExpectedUserGetsRequests) {
  // Taking on uid 65534 needs root, and so does the last part, where a server in this process must
  // count as uid 0.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to accept as another user";
  const std::string body = R"({"destination_cidr":"10.9.0.0/16","interface_name":"","gateway":""})";
  std::vector<std::string> errors;
  wm::plugin::set_test_log_sink([&](const wm::plugin::LogRecord& r) {
    if (r.level == wm::plugin::Level::kError) errors.push_back(r.text);
  });
  {
    ForeignServer foreign(65534, true);
    // The storage folder need not exist: add does not use storage, and the restore below is
    // refused before it gets there.
    wm::nm::RouteRequestOptions options{foreign.uri(), "/nonexistent"};
    const auto reply = wm::nm::add_route_request("app", body, options);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Refused the Routes server at " + foreign.uri() +
                                           ": it runs as uid 65534, not as uid 0");
    // Not even the connection preface went out.
    EXPECT_EQ(foreign.received(), 0u);
  }
  {
    // The uid has no effect here, because the thread that would take it on is not started.
    ForeignServer silent(0, false);
    wm::nm::RouteRequestOptions options{silent.uri(), "/nonexistent"};
    // Cuts the default wait of 5000 ms, which this case sits out in full because the connection is
    // not accepted.
    options.routes_server_wait = std::chrono::milliseconds(200);
    const auto reply = wm::nm::restore_route_request("app", "token", options);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
              "Refused the Routes server at " + silent.uri() + ": its owner is unknown");
  }
  // Removed before the last part, so the count below covers the two refusals, one error line for
  // each.
  wm::plugin::set_test_log_sink({});
  EXPECT_EQ(errors.size(), 2u);

  // A server of the expected user gets the request.
  wm::nm::testing::FakeRoutes routes;
  EXPECT_TRUE(wm::nm::add_route_request("app", body, {routes.uri(), "/nonexistent"}));
  EXPECT_EQ(routes.calls().size(), 1u);
}

}  // namespace
