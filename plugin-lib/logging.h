#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "plugin-lib/log_writer.h"

namespace wm::plugin {

using Level = logging::Level;

// One log record: most carry the single text field "message"; some carry "msg".
struct LogRecord {
  Level level = Level::kInfo;
  std::string target;  // module path of the code that logs
  std::string file;    // source path relative to the project root
  int line = 0;
  std::string field;  // "message" or "msg"
  std::string text;
};

// Hands one record to the installed pipeline (level filter "info", text and JSON outputs).
// Never blocks on the disk; before a pipeline is installed, records only reach the test sink.
void log_record(Level level, std::string_view target, std::string_view file, int line,
                std::string_view field, std::string_view text);

// Whether a record of this level reaches the pipeline or a test sink.
bool log_enabled(Level level);

// For tests: every record, whatever its level, is also handed to this sink. Empty to remove.
void set_test_log_sink(std::function<void(const LogRecord&)> sink);

// The text line: "<timestamp> <level> <file>:<line>: <fields>" and a line feed. The bare
// "message" text has its control characters escaped (escape_controls).
std::string format_text_line(const LogRecord& record, std::chrono::system_clock::time_point time);
// The compact JSON line: timestamp, level, the field, target, filename, line_number.
std::string format_json_line(const LogRecord& record, std::chrono::system_clock::time_point time);

struct LogPipelineOptions {
  LogClock clock;  // empty: the system clock
  std::size_t queue_capacity = kLogQueueCapacity;
  std::string prefix = std::string(kLogFilePrefix);
};

// Keeps the installed pipeline's writers alive. Destroying it uninstalls the pipeline, writes
// out the queued lines and stops the writers.
class LogPipelineGuard {
 public:
  struct Outputs;
  explicit LogPipelineGuard(std::shared_ptr<Outputs> outputs);
  LogPipelineGuard(LogPipelineGuard&&) noexcept;
  LogPipelineGuard& operator=(LogPipelineGuard&&) = delete;
  ~LogPipelineGuard();

  // Waits until both outputs have written every line queued before the call, at most `timeout`
  // in all; false when the time ran out.
  bool flush(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<Outputs> outputs_;
};

// Opens the text (".log") and JSON (".json") hourly files in `folder`, each behind its own queue
// and writer thread, and installs them as the process's log pipeline with the level filter
// "info". Fails when either file cannot be opened, or when a pipeline is already installed.
Result<LogPipelineGuard> install_log_pipeline(const std::string& folder,
                                              LogPipelineOptions options = {});

// Flushes the installed pipeline, if any (see LogPipelineGuard::flush); true when none is.
bool flush_logs(std::chrono::milliseconds timeout);

// "/var/log/Wendmere Client/" + name + "/"
std::string build_log_folder_path(std::string_view name);

// Writes one ERROR record (target "vosk_qmx_plugin_lib::logging"): message, a blank and the
// error's display text; hands the error back so the caller can still return it.
const Error& log_error(const Error& error, std::string_view message);

}  // namespace wm::plugin

// The text is built only when the record can go anywhere: TRACE and DEBUG lines cost nothing
// unless a test sink listens.
#define WM_LOG_FIELD(level, target, field, text)                                                \
  do {                                                                                          \
    if (::wm::plugin::log_enabled(::wm::plugin::Level::level)) {                                \
      ::wm::plugin::log_record(::wm::plugin::Level::level, (target), __FILE__, __LINE__, field, \
                               (text));                                                         \
    }                                                                                           \
  } while (false)
#define WM_LOG(level, target, text) WM_LOG_FIELD(level, target, "message", text)
#define WM_LOG_MSG(level, target, text) WM_LOG_FIELD(level, target, "msg", text)
