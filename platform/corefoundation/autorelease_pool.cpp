#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "platform/corefoundation/cf_object.h"

namespace wm::cf {
namespace {

// The calling thread's pools, innermost last. Pools left at thread exit are drained.
struct PoolStack {
  std::vector<std::vector<CFTypeRef>> pools;
  ~PoolStack() {
    while (!pools.empty()) drain_innermost();
  }
  void drain_innermost() {
    std::vector<CFTypeRef> objects = std::move(pools.back());
    pools.pop_back();
    // Newest first; a release that autoreleases lands in the next pool out.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) CFRelease(*it);
  }
};

thread_local PoolStack stack;
std::atomic<bool> warned_no_pool{false};

}  // namespace

std::size_t autorelease_pool_depth() { return stack.pools.size(); }

}  // namespace wm::cf

CFTypeRef CFAutorelease(CFTypeRef cf) {
  if (!cf) return cf;
  auto& pools = wm::cf::stack.pools;
  if (pools.empty()) {
    // As on the platform: the object leaks, and the process says so once.
    if (!wm::cf::warned_no_pool.exchange(true)) {
      std::fprintf(stderr,
                   "CFAutorelease: object %p autoreleased with no pool in place - just leaking\n",
                   cf);
    }
    return cf;
  }
  pools.back().push_back(cf);
  return cf;
}

void* objc_autoreleasePoolPush(void) {
  auto& pools = wm::cf::stack.pools;
  pools.emplace_back();
  // The token is the pool's depth, never null.
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(pools.size()));
}

void objc_autoreleasePoolPop(void* pool) {
  auto depth = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(pool));
  // A token of a pool already popped, or of another thread deeper than this one, is ignored.
  if (depth == 0 || depth > wm::cf::stack.pools.size()) return;
  while (wm::cf::stack.pools.size() >= depth) wm::cf::stack.drain_innermost();
}
