// Job property lists are read from a folder of files: any text gives a job or an error, never a
// crash, and a job read has a label and a program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/launchd-standin/job_plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto job = wm::launchd::parse_job(std::string(reinterpret_cast<const char*>(data), size));
  if (job && (job->label.empty() || job->program_arguments.empty())) std::abort();
  return 0;
}
