// Sends one request to a helper service and prints the reply as one JSON line: a development
// and test client of the daemon (signed by the tests as the helper app).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "helper/constants.h"
#include "platform/xpc/connection.h"

namespace {

// Returns the exit code for bad arguments, so main can report and leave in one statement. The
// other codes are 0 for a reply, 1 for a failed connection and 3 for no reply.
int usage() {
  std::fputs(
      "usage: helper-request [--service NAME] [--fd N] [--timeout-ms N] KEY=TYPE:VALUE...\n"
      "TYPE is s (string), i (int64), u (uint64) or b (bool: true/false).\n"
      "Prints the reply as JSON, or \"no reply\" when none came in time (exit 3).\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service = wm::helper::HELPER_LABEL;
  // A negative value means that no descriptor was given, and the service is then looked up by
  // name.
  int fd = -1;
  long timeout_ms = 2000;
  wm::xpc::Dictionary message;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--service" && i + 1 < argc) {
      service = argv[++i];
    } else if (arg == "--fd" && i + 1 < argc) {
      fd = std::atoi(argv[++i]);
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      timeout_ms = std::atol(argv[++i]);
    } else {
      size_t eq = arg.find('='), colon = arg.find(':', eq);
      // Exactly one type letter must stand between '=' and the first ':' after it. In "count=i:5"
      // they are at 5 and 7, which leaves "5" as the value; later colons belong to the value. An
      // option whose value is missing, such as a final "--fd", also ends up here and gets the
      // usage text.
      if (eq == std::string::npos || colon != eq + 2) return usage();
      std::string key = arg.substr(0, eq), value = arg.substr(colon + 1);
      switch (arg[eq + 1]) {
        case 's':
          message.set_string(key, value);
          break;
        case 'i':
          // Text that is not a number is sent as 0, since strtoll reports no error here.
          message.set_int64(key, std::strtoll(value.c_str(), nullptr, 10));
          break;
        case 'u':
          message.set_uint64(key, std::strtoull(value.c_str(), nullptr, 10));
          break;
        case 'b':
          // Any value other than "true" is sent as false.
          message.set_bool(key, value == "true");
          break;
        default:
          return usage();
      }
    }
  }
  // --fd: a socket connected before this program was executed (the hello still unread).
  auto connection = fd >= 0 ? wm::xpc::Connection::from_fd(wm::UniqueFd(fd), true)
                            : wm::xpc::Connection::connect_mach_service(service, true);
  if (!connection) {
    std::fprintf(stderr, "helper-request: %s\n", connection.error().message().c_str());
    return 1;
  }
  auto reply =
      connection->send_message_with_reply_sync(message, std::chrono::milliseconds(timeout_ms));
  if (!reply) {
    std::printf("no reply\n");
    return 3;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : reply->entries()) {
    // The visitor stores each value under its own type, so numbers and booleans are not printed as
    // strings.
    std::visit([&out, &name = key](const auto& v) { out[name] = v; }, value);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
