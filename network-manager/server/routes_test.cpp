/*
 * Calls the route handlers directly, with scripted route actions behind the state machine, and
 * tries TCP binding against the kernel. The fixture builds the machine, keeps a pointer to the
 * actions to read what arrived and to set outcomes, and collects the log lines of the routes
 * target. A typical test activates the machine, builds a service, sends requests through add or
 * remove and compares the status with the recorded events, the logs and route_result. A stale
 * value planted in route_result shows whether a request got as far as the handler's reset.
 */
#include "network-manager/server/routes.h"

#include <gmock/gmock.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network-manager/server/scripted_route_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

namespace pb = tessel::plugins::networkmanager;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScriptedRouteActions;

NetworkInterface named(std::string name) {
  NetworkInterface iface;
  // The copy has to come before the move below, which leaves `name` unspecified.
  iface.name = name;
  iface.friendly_name = std::move(name);
  return iface;
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto actions = std::make_unique<ScriptedRouteActions>();
    // Ownership moves to the machine on the next line. The raw pointer still refers to the same
    // object and is good only while the machine keeps it.
    actions_ = actions.get();
    fsm_ = SharedFsm::make(PluginFsmContext{}, std::move(actions), clock_);
    plugin::set_test_log_sink([this](const plugin::LogRecord& record) {
      if (record.target != kRoutesLogTarget) return;
      std::lock_guard lock(log_mutex_);
      logs_.push_back(record);
    });
  }
  // The sink captures `this`, so it must be removed before the fixture is destroyed.
  void TearDown() override { plugin::set_test_log_sink({}); }

  // Takes the machine through the inputs it needs before it accepts route requests. After
  // StartInput alone it still refuses them, which RefusedEventIsUnknownNotAnEarlierOutcome relies
  // on.
  void activate() {
    for (FsmInput input :
         {FsmInput(StartInput{}), FsmInput(InitializeRequest{}), FsmInput(ActivateRequest{})}) {
      ASSERT_TRUE(fsm_->dispatch_and_drain(std::move(input)));
    }
  }
  // The lookups read the fixture's members when they are called, so a test may change
  // main_interface_ or loopback_ after building the service. The caller verdict is copied and
  // stays fixed.
  NetworkManagerRoutes service(bool caller_allowed = true) {
    return NetworkManagerRoutes(
        fsm_, [caller_allowed](const grpc::ServerContext&) { return caller_allowed; },
        InterfaceLookup{[this] { return main_interface_; }, [this] { return loopback_; }});
  }
  // The bare ServerContext belongs to no real connection; the check passed to the service ignores
  // it and returns its fixed verdict.
  grpc::Status add(NetworkManagerRoutes& routes, std::string cidr, std::string iface,
                   std::string gateway = "", std::string caller = "caller-1") {
    pb::AddRouteRequest request;
    request.set_destination_cidr(std::move(cidr));
    request.set_interface_name(std::move(iface));
    request.set_gateway(std::move(gateway));
    request.set_caller_id(std::move(caller));
    grpc::ServerContext context;
    pb::AddRouteResponse response;
    return routes.AddRoute(&context, &request, &response);
  }
  grpc::Status remove(NetworkManagerRoutes& routes, std::string cidr, std::string iface,
                      std::string caller = "caller-1") {
    pb::DeleteRouteRequest request;
    request.set_destination_cidr(std::move(cidr));
    request.set_interface_name(std::move(iface));
    request.set_caller_id(std::move(caller));
    grpc::ServerContext context;
    pb::DeleteRouteResponse response;
    return routes.DeleteRoute(&context, &request, &response);
  }
  // Returns a copy made under the lock, so the caller can inspect it after the lock is released.
  std::optional<Result<>> route_result() {
    return fsm_->with_lock([](PluginFsm& fsm) { return fsm.context().route_result; });
  }
  void set_route_result(std::optional<Result<>> value) {
    fsm_->with_lock([&](PluginFsm& fsm) { fsm.context().route_result = std::move(value); });
  }
  std::vector<std::string> log_texts() {
    std::lock_guard lock(log_mutex_);
    std::vector<std::string> out;
    for (const auto& r : logs_) out.push_back(r.text);
    return out;
  }

  ManualClock clock_;
  ScriptedRouteActions* actions_ = nullptr;
  SharedFsmHandle fsm_;
  // The default names differ from the "eth0" that requests pass, so the device reaching an action
  // tells whether it came from the request, the main lookup or the loopback lookup.
  Result<std::optional<NetworkInterface>> main_interface_ = std::optional(named("eth1"));
  std::optional<NetworkInterface> loopback_ = named("lo");
  // Held wherever logs_ is read or written. It is not recursive, so a test holding it must not
  // call log_texts or send a request that logs.
  std::mutex log_mutex_;
  std::vector<plugin::LogRecord> logs_;
};

enum class Method { kAdd, kDelete };

struct Case {
  std::string name;
  Method method;
  std::string cidr;
  std::string iface;
  grpc::StatusCode code;
  std::string message;
  // For accepted requests: what reaches the state machine.
  std::string destination = "";
  uint8_t netmask = 0;
  std::string device = "";
};

// All rows share one active machine, so the recorded events are cleared and the slot is refilled
// before each row.
TEST_F(RoutesTest, RequestTable) {
  constexpr auto kInvalid = grpc::StatusCode::INVALID_ARGUMENT;
  constexpr auto kOk = grpc::StatusCode::OK;
  const std::string cidr_text = "Invalid destination CIDR.";
  const std::string mask_text = "Invalid destination netmask in CIDR.";
  const std::vector<Case> cases = {
      {"no slash", Method::kAdd, "10.0.0.0", "eth0", kInvalid, cidr_text},
      {"two slashes", Method::kDelete, "10.0.0.0/8/1", "eth0", kInvalid, cidr_text},
      {"slash only", Method::kAdd, "/", "eth0", kInvalid, mask_text},
      {"empty prefix", Method::kAdd, "10.0.0.0/", "eth0", kInvalid, mask_text},
      {"prefix 256", Method::kDelete, "10.0.0.0/256", "eth0", kInvalid, mask_text},
      {"negative", Method::kAdd, "10.0.0.0/-1", "eth0", kInvalid, mask_text},
      {"lone plus", Method::kAdd, "10.0.0.0/+", "eth0", kInvalid, mask_text},
      {"trailing letter", Method::kAdd, "10.0.0.0/8a", "eth0", kInvalid, mask_text},
      {"plus sign", Method::kAdd, "10.0.0.0/+8", "eth0", kOk, "", "10.0.0.0", 8, "eth0"},
      {"leading zeros", Method::kDelete, "10.0.0.0/008", "eth0", kOk, "", "10.0.0.0", 8, "eth0"},
      {"prefix 255", Method::kAdd, "10.0.0.0/255", "eth0", kOk, "", "10.0.0.0", 255, "eth0"},
      {"empty address", Method::kAdd, "/8", "eth0", kOk, "", "", 8, "eth0"},
      {"blank add", Method::kAdd, "10.1.0.0/16", "", kOk, "", "10.1.0.0", 16, "eth1"},
      {"blanks add", Method::kAdd, "10.1.0.0/16", " \t ", kOk, "", "10.1.0.0", 16, "eth1"},
      {"blank delete", Method::kDelete, "10.1.0.0/16", "", kOk, "", "10.1.0.0", 16, "lo"},
      {"padded add", Method::kAdd, "10.1.0.0/16", " en5\u00a0\u3000", kOk, "", "10.1.0.0", 16,
       "en5"},
      {"padded delete", Method::kDelete, "10.1.0.0/16", "\u2003en5 ", kOk, "", "10.1.0.0", 16,
       "en5"},
      {"inner blank kept", Method::kAdd, "10.1.0.0/16", " en 5 ", kOk, "", "10.1.0.0", 16, "en 5"},
  };
  activate();
  auto routes = service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    actions_->added.clear();
    actions_->deleted.clear();
    // A refused request must not reach the machine: this stale value stays.
    set_route_result(Result<>(fail("stale")));
    // Only AddRoute carries a gateway, so the delete rows have none to compare.
    const grpc::Status status = c.method == Method::kAdd ? add(routes, c.cidr, c.iface, "10.0.0.1")
                                                         : remove(routes, c.cidr, c.iface);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    if (c.code != kOk) {
      EXPECT_THAT(actions_->added, IsEmpty());
      EXPECT_THAT(actions_->deleted, IsEmpty());
      ASSERT_TRUE(route_result().has_value());
      // The first test asks whether the slot is filled, this one whether the Result inside is an
      // error. Both hold only while the planted value is still there, since a handler that reached
      // the machine would have cleared it.
      EXPECT_FALSE(*route_result());
    } else if (c.method == Method::kAdd) {
      EXPECT_THAT(actions_->added, ElementsAre(AddRouteRequest{c.destination, c.netmask, c.device,
                                                               "10.0.0.1", "caller-1"}));
    } else {
      EXPECT_THAT(actions_->deleted,
                  ElementsAre(DeleteRouteRequest{c.destination, c.netmask, c.device, "caller-1"}));
    }
  }
}

TEST_F(RoutesTest, NoUsableInterfaceIsNotFoundWithoutTouchingTheMachine) {
  activate();
  auto routes = service();
  const std::string text = "No suitable interface found for the requested route";
  struct Lookup {
    std::string name;
    Result<std::optional<NetworkInterface>> main;
  };
  // An empty answer and a failed lookup must look the same to the client, and the lookup's error
  // text must not show in the status.
  for (const Lookup& lookup : {Lookup{"none", std::optional<NetworkInterface>()},
                               Lookup{"error", fail("Failed to retrieve existing routes.")}}) {
    SCOPED_TRACE(lookup.name);
    main_interface_ = lookup.main;
    const grpc::Status status = add(routes, "10.1.0.0/16", "  ");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), text);
  }
  loopback_.reset();
  const grpc::Status status = remove(routes, "10.1.0.0/16", "");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), text);
  EXPECT_THAT(actions_->added, IsEmpty());
  EXPECT_THAT(actions_->deleted, IsEmpty());
  // Nothing was planted in this test, so an empty slot means no route action left an outcome.
  EXPECT_FALSE(route_result().has_value());
}

TEST_F(RoutesTest, RefusedEventIsUnknownNotAnEarlierOutcome) {
  ASSERT_TRUE(fsm_->dispatch_and_drain(StartInput{}));
  auto routes = service();
  // The machine has only been started and refuses route requests. Without the handler's reset,
  // this planted success would be answered as OK.
  set_route_result(Result<>());
  grpc::Status status = add(routes, "10.0.0.0/8", "eth0");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "Route addition did not provide a result.");
  EXPECT_EQ(log_texts().back(), "AddRouteRequest dispatch result: Err(NoTransition)");

  // The add above cleared the slot, so the success is planted again for the delete.
  set_route_result(Result<>());
  status = remove(routes, "10.0.0.0/8", "eth0");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "Route deletion did not provide a result.");
  EXPECT_THAT(actions_->added, IsEmpty());
  EXPECT_THAT(actions_->deleted, IsEmpty());
}

TEST_F(RoutesTest, ActionErrorsAreInternal) {
  activate();
  auto routes = service();
  // message() gives only the outermost context, so "File exists (os error 17)" does not appear in
  // the statuses expected below.
  actions_->add_outcome =
      Result<>(fail(Error("File exists (os error 17)").context("Failed to add route.")));
  actions_->delete_outcome =
      Result<>(fail(Error("No such process (os error 3)").context("Failed to delete route")));

  grpc::Status status = add(routes, "10.0.0.0/8", "eth0");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to add a route: Failed to add route.");
  {
    std::lock_guard lock(log_mutex_);
    ASSERT_FALSE(logs_.empty());
    const plugin::LogRecord& last = logs_.back();
    EXPECT_EQ(last.level, plugin::Level::kError);
    // The failure line uses the field "msg", unlike the handler's other lines, which use
    // "message".
    EXPECT_EQ(last.field, "msg");
    EXPECT_EQ(last.text, "Failed to add a route: Failed to add route.");
    // Emptied so that the check after the delete sees only the delete's own lines.
    logs_.clear();
  }

  status = remove(routes, "10.0.0.0/8", "eth0");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // The delete text has no colon after "route", and the handler adds the final full stop itself.
  EXPECT_EQ(status.error_message(), "Failed to delete a route Failed to delete route.");
  // The single expected line also shows that a failed delete writes no error line.
  EXPECT_THAT(log_texts(), ElementsAre("Received DeleteRoute request: DeleteRouteRequest { "
                                       "destination_cidr: \"10.0.0.0/8\", interface_name: "
                                       "\"eth0\", caller_id: \"caller-1\" }."));
}

TEST_F(RoutesTest, SuccessfulAddRouteLogsInOrder) {
  activate();
  auto routes = service();
  // The quote inside the caller id must come out escaped in the logged request.
  const grpc::Status status = add(routes, "10.0.0.0/8", "eth0", "10.0.0.1", "c\"1");
  EXPECT_TRUE(status.ok());
  std::lock_guard lock(log_mutex_);
  std::vector<std::pair<plugin::Level, std::string>> lines;
  for (const auto& r : logs_) {
    EXPECT_EQ(r.field, "message");
    lines.emplace_back(r.level, r.text);
  }
  using plugin::Level;
  EXPECT_THAT(lines,
              ElementsAre(std::pair(Level::kInfo,
                                    "Received AddRoute request: AddRouteRequest { "
                                    "destination_cidr: \"10.0.0.0/8\", interface_name: \"eth0\", "
                                    "gateway: \"10.0.0.1\", caller_id: \"c\\\"1\" }."),
                          std::pair(Level::kDebug, "Interface name explicitly set in the request."),
                          std::pair(Level::kDebug, "Using eth0 for route 10.0.0.0/8"),
                          std::pair(Level::kDebug, "AddRouteRequest dispatch result: Ok(())")));
}

TEST_F(RoutesTest, BlankInterfaceLogsTheLookup) {
  activate();
  auto routes = service();
  EXPECT_TRUE(add(routes, "10.0.0.0/8", "").ok());
  const auto texts = log_texts();
  // The four lines are the request, the lookup notice, the chosen interface and the dispatch
  // result.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[1],
            "Interface name is not specificed in the request. Determining interface to use.");
  EXPECT_EQ(texts[2], "Using eth1 for route 10.0.0.0/8");
}

TEST_F(RoutesTest, RefusedCallerChangesNothing) {
  activate();
  set_route_result(Result<>(fail("stale")));
  auto routes = service(/*caller_allowed=*/false);
  // Both requests are sent while the list is built, before the first check runs.
  for (const grpc::Status& status :
       {add(routes, "10.0.0.0/8", "eth0"), remove(routes, "10.0.0.0/8", "eth0")}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "Caller is not allowed to change routes.");
  }
  EXPECT_THAT(actions_->added, IsEmpty());
  EXPECT_THAT(actions_->deleted, IsEmpty());
  // The planted error is still there, so neither call got as far as clearing the slot.
  EXPECT_FALSE(*route_result());
  // The caller check comes before the first log line, so a refused request leaves no trace under
  // this target.
  EXPECT_THAT(log_texts(), IsEmpty());
}

TEST(ListenTcpTest, PortIsHeldExclusively) {
  auto first = listen_tcp("[::1]:0");
  ASSERT_TRUE(first) << first.error().message();
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(first->get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const auto port = ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);

  // listen_tcp sets SO_REUSEADDR on this socket too, but on Linux that does not let it bind a port
  // on which another socket is listening.
  auto second = listen_tcp("[::1]:" + std::to_string(port));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), os_error_text(EADDRINUSE));

  // Not even a socket that asks to share the port.
  UniqueFd sharer(::socket(AF_INET6, SOCK_STREAM, 0));
  const int on = 1;
  // SO_REUSEPORT works only if every socket on the port has set it, and the first one has not.
  ASSERT_EQ(::setsockopt(sharer.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  ASSERT_EQ(::setsockopt(sharer.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  EXPECT_NE(::bind(sharer.get(), reinterpret_cast<sockaddr*>(&bound), length), 0);

  // Without brackets the host "::1" is tried as IPv4 and refused; 65536 is one more than a
  // uint16_t port can hold.
  EXPECT_FALSE(listen_tcp("::1:4322"));
  EXPECT_FALSE(listen_tcp("[::1]:65536"));
  EXPECT_EQ(routes_address(), "[::1]:4322");
}

}  // namespace
}  // namespace wm::nm
