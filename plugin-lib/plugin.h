#pragma once

#include "common/result.h"

namespace wm::plugin {

// A plugin daemon: start_plugin builds its state and starts its long-running tasks.
class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual Result<> start_plugin() = 0;
};

}  // namespace wm::plugin
