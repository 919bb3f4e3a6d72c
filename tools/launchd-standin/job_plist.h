#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace wm::launchd {

// What the supervisor uses of a launchd job property list.
struct Job {
  std::string label;
  std::vector<std::string> program_arguments;
  std::vector<std::string> mach_services;
  std::optional<std::string> standard_out_path, standard_error_path;
};

Result<Job> parse_job(const std::string& xml);
Result<Job> read_job_file(const std::string& path);

}  // namespace wm::launchd
