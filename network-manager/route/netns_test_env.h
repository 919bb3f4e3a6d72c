#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace wm::nm::netns_test
