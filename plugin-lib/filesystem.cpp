/*
 * Builds socket paths under the fixed folder and creates folder chains one level at a time, from
 * the root down.
 */
#include "plugin-lib/filesystem.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace wm::plugin {

std::string build_socket_path(std::string_view name) {
  return std::string(kSocketFolder) + std::string(name);
}

Result<> create_folders(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (part.empty() || part == path.root_path()) continue;
    if (::mkdir(path.c_str(), mode) == 0) continue;
    const int error = errno;
    struct stat existing {};
    // stat follows links, so a link to a directory counts as an existing folder. Anything else in
    // the way, such as a regular file, is reported as ENOTDIR.
    if (error == EEXIST && ::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
      continue;
    }
    return fail(Error(os_error_text(error == EEXIST ? ENOTDIR : error)).context(path.string()));
  }
  return {};
}

}  // namespace wm::plugin
