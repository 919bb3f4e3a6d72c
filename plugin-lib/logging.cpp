#include "plugin-lib/logging.h"

#include <mutex>

namespace wm::plugin {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const LogRecord&)>& test_sink() {
  static std::function<void(const LogRecord&)> sink;
  return sink;
}

}  // namespace

void log_record(Level level, std::string_view target, std::string_view file, int line,
                std::string_view field, std::string_view text) {
  std::lock_guard lock(sink_mutex());
  if (test_sink()) {
    test_sink()(LogRecord{level, std::string(target), std::string(file), line, std::string(field),
                          std::string(text)});
  }
}

void set_test_log_sink(std::function<void(const LogRecord&)> sink) {
  std::lock_guard lock(sink_mutex());
  test_sink() = std::move(sink);
}

std::string build_log_folder_path(std::string_view name) {
  return "/var/log/Wendmere Client/" + std::string(name) + "/";
}

const Error& log_error(const Error& error, std::string_view message) {
  WM_LOG(kError, "vosk_qmx_plugin_lib::logging", std::string(message) + " " + error.message());
  return error;
}

}  // namespace wm::plugin
