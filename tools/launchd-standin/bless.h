#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/result.h"

namespace wm::launchd {

// Where a blessed job goes; the supervisor's own folders in a shipped system.
struct BlessPaths {
  std::string anchor_pem;
  std::string install_dir = "/Library/PrivilegedHelperTools";
  std::string jobs_dir = "/Library/LaunchDaemons";
};

// Installs the job <label> from the calling program's bundle: the caller's running executable
// names the bundle; the bundle's helper must meet the bundle's SMPrivilegedExecutables entry for
// the label and the caller must meet the helper's SMAuthorizedClients. The helper goes in as
// root's 0544 file, its job list beside the others, both replaced atomically. The label must be
// the helper's own (its job list's Label) and name a file in those folders. caller_start_time is
// the caller's start as recorded when it connected. Returns the job list's path.
Result<std::string> bless(const std::string& label, pid_t caller, uint64_t caller_start_time,
                          const BlessPaths& paths);

// A section of an ELF file, read from its descriptor.
Result<std::string> elf_section(int fd, const std::string& name);

}  // namespace wm::launchd
