#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wm::plugin {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

// One log record: most carry the single text field "message"; some carry "msg".
struct LogRecord {
  Level level = Level::kInfo;
  std::string target;  // module path of the code that logs
  std::string file;    // source path relative to the project root
  int line = 0;
  std::string field;   // "message" or "msg"
  std::string text;
};

// Hands one record to the installed pipeline (level filter "info", text and JSON outputs).
// Never blocks on the disk; before a pipeline is installed, records only reach the test sink.
void log_record(Level level, std::string_view target, std::string_view file, int line,
                std::string_view field, std::string_view text);

// For tests: every record, whatever its level, is also handed to this sink. Empty to remove.
void set_test_log_sink(std::function<void(const LogRecord&)> sink);

// "/var/log/Wendmere Client/" + name + "/"
std::string build_log_folder_path(std::string_view name);

// Writes one ERROR record (target "vosk_qmx_plugin_lib::logging"): message, a blank and the
// error's display text; hands the error back so the caller can still return it.
const Error& log_error(const Error& error, std::string_view message);

}  // namespace wm::plugin

#define WM_LOG(level, target, text)                                                       \
  ::wm::plugin::log_record(::wm::plugin::Level::level, (target), __FILE__, __LINE__, "message", \
                           (text))
#define WM_LOG_MSG(level, target, text)                                                          \
  ::wm::plugin::log_record(::wm::plugin::Level::level, (target), __FILE__, __LINE__, "msg", (text))
