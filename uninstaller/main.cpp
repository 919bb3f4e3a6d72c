// The uninstaller: a blank window whose page asks, once, for the uninstallation; a confirmation
// dialog; then the removal script run as root by sudo, with this program as sudo's password
// dialog (`--askpass <data file>`).
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "uninstaller/app.h"
#include "uninstaller/askpass_dialog.h"
#include "uninstaller/log.h"
#include "window-shell/resources.h"

// The packed page, from the build.
wm::shell::AssetTable uninstaller_page();

namespace {

using wm::Result;
using wm::shell::AppConfig;

struct ContextJob {
  std::optional<Result<AppConfig>> config;
};

// The application's context is built on a thread of its own with a large stack.
Result<AppConfig> build_context() {
  constexpr size_t kStack = 8 * 1024 * 1024;
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStack) != 0 ||
      pthread_create(
          &thread, &attr,
          [](void* data) -> void* {
            static_cast<ContextJob*>(data)->config =
                wm::uninstaller::app_config(uninstaller_page());
            return nullptr;
          },
          &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*job.config);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wm::uninstaller;
  if (argc == 3 && std::string_view(argv[1]) == kAskpassOption) {
    int status = run_askpass_dialog(argv[2]);
    // At once, as the window shell ends: GTK's threads may still run, and nothing more may
    // reach standard error, which sudo passes on to the log.
    std::fflush(nullptr);
    ::_exit(status);
  }

  const char* home = g_get_home_dir();
  if (auto started = start_log(log_folder(home ? std::optional<std::string>(home) : std::nullopt));
      !started) {
    std::fprintf(stderr, "log: %s\n", started.error().message().c_str());
  }

  auto config = build_context();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message().c_str());
    return 101;
  }
  wm::shell::App app(std::move(*config));
  app.set_log({[](wm::shell::LogLevel level, const std::string& text) {
                 log_line(level, kAppTarget, text);
               },
               nullptr});
  RemovalSettings settings;
  auto self = wm::shell::executable_path();
  settings.askpass_program = self ? *self : std::filesystem::absolute(argv[0]);
  add_commands(app, settings);
  // The shell's own arguments stay out of reach: the program takes none.
  char* args[] = {argv[0], nullptr};
  app.run(1, args);
}
