#pragma once

#include <grpcpp/impl/service_type.h>

#include <memory>
#include <vector>

#include "tools/standin_shell/shell_state.h"

namespace wm::tools {

// Every service the stand-in shell serves; a new service is one more entry here.
std::vector<std::unique_ptr<grpc::Service>> make_shell_services(ShellState& state);

}  // namespace wm::tools
