#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "network-manager/route/route.h"

// Helpers of the tests that change kernel routes; they run only inside the private network
// namespace that tests/nsrun.sh makes.
namespace wm::nm::netns_test {

// Runs a shell command and returns its standard output; the test fails if the command does.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
  return out;
}

inline nlohmann::json run_json(const std::string& command) {
  const std::string out = run(command);
  return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
}

inline IpAddress ip(const std::string& text) { return *IpAddress::parse(text); }

inline uint32_t ifindex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

// What `ip -j route show` prints, as routes; other types than unicast are left out.
inline std::vector<Route> ip_routes(const nlohmann::json& entries, bool v4) {
  std::vector<Route> out;
  for (const auto& e : entries) {
    if (e.contains("type") && e["type"] != "unicast") continue;
    Route r;
    const std::string dst = e["dst"];
    if (dst == "default") {
      r.destination = v4 ? IpAddress::v4({}) : IpAddress::v6({});
      r.prefix = 0;
    } else {
      const auto slash = dst.find('/');
      r.destination = ip(dst.substr(0, slash));
      r.prefix = slash == std::string::npos ? r.destination.max_prefix()
                                            : std::stoi(dst.substr(slash + 1));
    }
    if (e.contains("gateway")) r.gateway = ip(e["gateway"]);
    if (e.contains("dev")) r.ifindex = ifindex(e["dev"]);
    out.push_back(r);
  }
  return out;
}

// The kernel's main table as `ip -j route` shows it: IPv4 routes, then IPv6 ones.
inline std::vector<Route> ip_main_table() {
  auto routes = ip_routes(run_json("ip -j route show table main"), true);
  auto v6 = ip_routes(run_json("ip -6 -j route show table main"), false);
  routes.insert(routes.end(), v6.begin(), v6.end());
  return routes;
}

}  // namespace wm::nm::netns_test
