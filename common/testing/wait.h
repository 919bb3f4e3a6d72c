#pragma once

#include <chrono>
#include <thread>

namespace wm {

// For tests: polls `done` until it holds or `timeout` has passed; its last answer.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace wm
