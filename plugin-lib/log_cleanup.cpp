/*
 * Deletes old entries from a log folder, judged by modification time alone. The thread made by
 * spawn_log_cleanup repeats the single pass of cleanup_old_logs, which keeps no state between
 * passes, so an entry that could not be deleted is tried again next time.
 */
#include "plugin-lib/log_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/stop_wait.h"
#include "common/text_form.h"
#include "common/unique_fd.h"
#include "plugin-lib/logging.h"

namespace wm::plugin {
namespace {

constexpr const char* kTarget = "vosk_qmx_plugin_network_manager";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

void cleanup_old_logs(const std::filesystem::path& folder,
                      std::chrono::system_clock::time_point now) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path path = folder / name;
    struct stat st {};
    // lstat reads a link's own time, not its target's, matching unlink, which removes only the
    // link. An entry that has vanished since the listing is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) continue;
    // An age of exactly 86,400 seconds stays; one clock tick more and the entry goes.
    if (now - modified <= kLogMaxAge) continue;
    // unlink does not remove directories, so an old subfolder stays and logs a warning on each
    // pass.
    if (::unlink(path.c_str()) == 0) {
      WM_LOG(kInfo, kTarget, "Deleted old log file: " + wm::quoted(path.string()));
    } else {
      WM_LOG(kWarn, kTarget, "Failed to delete old log file: " + os_error_text(errno));
    }
  }
}

std::jthread spawn_log_cleanup(std::filesystem::path folder, std::chrono::milliseconds period) {
  return std::jthread([folder = std::move(folder), period](std::stop_token stop) {
    while (!stop.stop_requested()) {
      cleanup_old_logs(folder);
      // Waits on the stop token too, so a stop request need not sit out the whole period.
      wm::sleep_for(stop, period);
    }
  });
}

}  // namespace wm::plugin
