/*
 * Turns a record of level INFO or above into one text line and one JSON line, both stamped with
 * the same clock reading, and queues each on its own writer. An installed pipeline is one shared
 * Outputs object, held by the process-wide slot that logging threads read and by the guard that
 * install_log_pipeline returns. Logging threads push under the shared pipeline lock, and the guard
 * empties the slot under the exclusive one, so the writers are not destroyed in the middle of a
 * push. The test sink sits apart from this, behind its own mutex and ahead of the level filter.
 */
#include "plugin-lib/logging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "common/text_form.h"

namespace wm::plugin {

struct LogPipelineGuard::Outputs {
  LogClock clock;
  std::unique_ptr<LogWriter> text;
  std::unique_ptr<LogWriter> json;
};

namespace {

using std::chrono::system_clock;

// The process-wide state below is never destroyed: threads may still log while exit() runs.
std::mutex& sink_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void(const LogRecord&)>& test_sink() {
  static auto* sink = new std::function<void(const LogRecord&)>;
  return *sink;
}
// Read without the lock on every TRACE and DEBUG statement.
std::atomic<bool> test_sink_installed{false};

// Logging threads hold it shared while they queue; install and uninstall hold it alone.
std::shared_mutex& pipeline_mutex() {
  static auto* m = new std::shared_mutex;
  return *m;
}
std::shared_ptr<LogPipelineGuard::Outputs>& installed_pipeline() {
  static auto* outputs = new std::shared_ptr<LogPipelineGuard::Outputs>;
  return *outputs;
}

using logging::level_name;

// Rounding down to the second keeps the fraction between 0 and 999999 even before 1970: a quarter
// second before the epoch becomes second -1 plus 750000 microseconds. Finer digits are cut, not
// rounded, so .123456789 prints as .123456.
std::string timestamp_text(system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - seconds);
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(micros.count()));
  return out;
}

// Both outputs share one deadline: with a timeout of 500 ms, a text flush that takes 200 ms leaves
// about 300 ms for the JSON one.
bool flush_outputs(const LogPipelineGuard::Outputs& outputs, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool text_done = outputs.text->flush(timeout);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The JSON output is asked even after the text output used up the time; the clamp then makes its
  // wait zero instead of negative.
  const bool json_done = outputs.json->flush(std::max(left, std::chrono::milliseconds(0)));
  return text_done && json_done;
}

// The record that a log file gets, once writing works again, for the lines it lost.
DropNotice drop_notice(LogClock clock,
                       std::string (*format)(const LogRecord&, system_clock::time_point)) {
  // The clock is read when the notice is made, so the record carries that time and not the time of
  // the lost lines. Formatting directly, without log_record, keeps the notice out of the other
  // file and the test sink.
  return [clock = std::move(clock), format](std::uint64_t dropped, const std::string& why) {
    const LogRecord record{
        Level::kWarn,
        "vosk_qmx_plugin_lib::logging",
        __FILE__,
        __LINE__,
        "message",
        "Dropped " + std::to_string(dropped) + " log lines that could not be written: " + why};
    return format(record, clock());
  };
}

}  // namespace

std::string format_text_line(const LogRecord& record, system_clock::time_point time) {
  std::string line = timestamp_text(time);
  const std::string_view level = level_name(record.level);
  line += ' ';
  // Right-aligns the level in five columns: INFO gets one extra blank, ERROR none. The subtraction
  // is unsigned, so a level name must not be longer than five characters.
  line.append(5 - level.size(), ' ');
  line += level;
  line += ' ';
  line += record.file;
  line += ':';
  line += std::to_string(record.line);
  line += ": ";
  if (record.field == "message") {
    // Bare, but a line feed from outside text must not start a forged record.
    line += wm::escape_controls(record.text);
  } else {
    line += record.field;
    line += '=';
    line += wm::quoted(record.text);
  }
  line += '\n';
  return line;
}

std::string format_json_line(const LogRecord& record, system_clock::time_point time) {
  // The ordered variant writes keys in the order they are set here; plain nlohmann::json would
  // sort them.
  nlohmann::ordered_json json;
  json["timestamp"] = timestamp_text(time);
  json["level"] = level_name(record.level);
  // The field name is itself the key, so it must differ from the fixed ones: a field called
  // "level" would replace the value set just above.
  json[record.field] = record.text;
  json["target"] = record.target;
  json["filename"] = record.file;
  json["line_number"] = record.line;
  // Invalid UTF-8 from outside must not cost the line.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void log_record(Level level, std::string_view target, std::string_view file, int line,
                std::string_view field, std::string_view text) {
  // Copies the caller's views into owned strings, and is called only where a record is needed, so
  // a call with no sink and no pipeline copies nothing.
  auto make_record = [&] {
    return LogRecord{level, std::string(target), std::string(file),
                     line,  std::string(field),  std::string(text)};
  };
  {
    std::lock_guard lock(sink_mutex());
    // The sink runs with sink_mutex held. Calls to it therefore never overlap, but it must not log
    // or replace itself, as that would lock the same mutex again on this thread.
    if (test_sink()) test_sink()(make_record());
  }
  if (level < Level::kInfo) return;
  std::shared_lock lock(pipeline_mutex());
  // A reference into the shared slot, not a copy, so the lock has to last until both pushes are
  // done. Other threads may push in between, so two records can stand in a different order in the
  // two files.
  const auto& outputs = installed_pipeline();
  if (!outputs) return;
  const LogRecord record = make_record();
  const auto now = outputs->clock();
  outputs->text->push(format_text_line(record, now));
  outputs->json->push(format_json_line(record, now));
}

void set_test_log_sink(std::function<void(const LogRecord&)> sink) {
  std::lock_guard lock(sink_mutex());
  // Must come before the move below, which takes the sink's content away.
  test_sink_installed = static_cast<bool>(sink);
  test_sink() = std::move(sink);
}

bool log_enabled(Level level) {
  // Relaxed order is enough because the flag is just a hint: log_record looks at the sink itself
  // under its mutex.
  return level >= Level::kInfo || test_sink_installed.load(std::memory_order_relaxed);
}

LogPipelineGuard::LogPipelineGuard(std::shared_ptr<Outputs> outputs)
    : outputs_(std::move(outputs)) {}

// The source is left empty, so its destructor returns early and the pipeline is uninstalled once.
LogPipelineGuard::LogPipelineGuard(LogPipelineGuard&& other) noexcept
    : outputs_(std::move(other.outputs_)) {}

LogPipelineGuard::~LogPipelineGuard() {
  if (!outputs_) return;
  {
    // Waits for pushes under way, then is released before the writers go, so other threads can log
    // while the queues are written out. A flush_logs call still running holds its own reference
    // and may be the one to release the writers last.
    std::unique_lock lock(pipeline_mutex());
    if (installed_pipeline() == outputs_) installed_pipeline().reset();
  }
  // The writers write out their queues as they are destroyed.
  outputs_.reset();
}

bool LogPipelineGuard::flush(std::chrono::milliseconds timeout) {
  return !outputs_ || flush_outputs(*outputs_, timeout);
}

Result<LogPipelineGuard> install_log_pipeline(const std::string& folder,
                                              LogPipelineOptions options) {
  LogClock clock = options.clock ? std::move(options.clock) : LogClock(&system_clock::now);
  auto text = RollingFile::open(folder, options.prefix, "log", clock,
                                drop_notice(clock, &format_text_line));
  if (!text) return fail(text.error());
  auto json = RollingFile::open(folder, options.prefix, "json", clock,
                                drop_notice(clock, &format_json_line));
  if (!json) return fail(json.error());
  auto outputs = std::make_shared<LogPipelineGuard::Outputs>();
  outputs->clock = clock;
  outputs->text = std::make_unique<LogWriter>(std::move(*text), options.queue_capacity);
  outputs->json = std::make_unique<LogWriter>(std::move(*json), options.queue_capacity);
  {
    std::unique_lock lock(pipeline_mutex());
    // Check and assignment share one exclusive lock, so of two simultaneous installs just one
    // succeeds.
    if (installed_pipeline()) return fail("a log pipeline is already installed");
    installed_pipeline() = outputs;
  }
  return LogPipelineGuard(std::move(outputs));
}

bool flush_logs(std::chrono::milliseconds timeout) {
  std::shared_ptr<LogPipelineGuard::Outputs> outputs;
  {
    std::shared_lock lock(pipeline_mutex());
    // Copies the pointer so that the wait below happens without the lock and cannot hold up an
    // install or uninstall.
    outputs = installed_pipeline();
  }
  return !outputs || flush_outputs(*outputs, timeout);
}

std::string build_log_folder_path(std::string_view name) {
  return "/var/log/Wendmere Client/" + std::string(name) + "/";
}

// The result refers to the caller's own object, so it must not be kept beyond a temporary passed
// in.
const Error& log_error(const Error& error, std::string_view message) {
  WM_LOG(kError, "vosk_qmx_plugin_lib::logging", std::string(message) + " " + error.message());
  return error;
}

}  // namespace wm::plugin
