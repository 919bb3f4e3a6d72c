/*
 * Works out the resource folder from where the executable lies, so no setting is needed for it.
 */
#include "window-shell/resources.h"

#include <system_error>

#include "common/unique_fd.h"

namespace wm::shell {

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  // The overload with an error code reports a failure here instead of throwing.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail("cannot find the executable: " + os_error_text(error.value()));
  }
  return path;
}

std::filesystem::path resource_folder_for(const std::filesystem::path& executable,
                                          std::string_view app_id) {
  auto folder = executable.parent_path();
  // Only the last folder's whole name counts: /opt/x/bin/prog leads to /opt/x/lib, but
  // /srv/binaries/prog stays in /srv/binaries.
  if (folder.filename() == "bin") return folder.parent_path() / "lib" / std::string(app_id);
  return folder;
}

Result<std::filesystem::path> resource_folder(std::string_view app_id) {
  return executable_path().transform(
      [&](const std::filesystem::path& exe) { return resource_folder_for(exe, app_id); });
}

}  // namespace wm::shell
