/*
 * Turns log messages into single-line JSON objects and appends them to one current file, replaced
 * at start and with the first line of a later local day. A line travels from log_from_js or
 * log_line through the installed logger to write, which formats it without the lock and then
 * rotates and writes under it. start_desktop_log has to run first, because log_line drops lines
 * while no logger is installed. Failures after the start are reported on standard error and
 * logging goes on.
 */
#include "desktop/json_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <system_error>

#include "desktop/platform.h"

namespace wm::desktop {

namespace {

constexpr std::string_view kCurrentInfix = "_rCURRENT";
constexpr std::string_view kSuffix = ".json";

// b must stay within 1 to 63: a shift by 64 is undefined for a 64-bit value.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

struct LocalTime {
  std::tm tm{};
  long offset_seconds = 0;
};

LocalTime local_time(std::chrono::system_clock::time_point time) {
  // Flooring first keeps times before the epoch in step with rfc3339_local: -1 ms belongs to
  // second -1 and shows as .999.
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  LocalTime out;
  ::localtime_r(&t, &out.tm);
  out.offset_seconds = out.tm.tm_gmtoff;
  return out;
}

// Shifts the time by the zone's offset before dividing, so the number changes at local midnight:
// at +05:30, second 1700073000 becomes 1700092800, day 19677, and one second earlier is day 19676.
// Negative values round down too, so -1 gives day -1 instead of sharing day 0.
int64_t local_day(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const auto local = seconds + local_time(time).offset_seconds;
  return local >= 0 ? local / 86400 : (local - 86399) / 86400;
}

void report(const std::string& text) { std::fprintf(stderr, "json log: %s\n", text.c_str()); }

std::once_flag process_logger_once;
std::atomic<JsonLogger*> installed{nullptr};

}  // namespace

uint64_t siphash13_zero_keys(uint64_t value) {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;
  // One full block (the value's bytes, little-endian), then the last block holding the length.
  v3 ^= value;
  sip_round(v0, v1, v2, v3);
  v0 ^= value;
  // The closing block carries the input length, 8, in its top byte; its other bytes are zero
  // because the value filled the first block exactly.
  const uint64_t last = uint64_t{8} << 56;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t thread_number() {
  static std::atomic<uint64_t> next{1};
  // Runs once per thread, on its first call, so a thread keeps its number and a finished thread's
  // number is not handed out again.
  thread_local const uint64_t number = next.fetch_add(1);
  return number;
}

std::string rfc3339_local(std::chrono::system_clock::time_point time) {
  const LocalTime local = local_time(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          time - std::chrono::floor<std::chrono::seconds>(time))
                          .count();
  const long offset_minutes = local.offset_seconds / 60;
  // The sign is printed separately because integer division would lose it for offsets under an
  // hour. For example, -12600 seconds is -210 minutes and prints as -03:30.
  const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                local.tm.tm_year + 1900, local.tm.tm_mon + 1, local.tm.tm_mday, local.tm.tm_hour,
                local.tm.tm_min, local.tm.tm_sec, static_cast<int>(millis),
                offset_minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  return buffer;
}

std::string json_log_format(std::chrono::system_clock::time_point now, logging::Level level,
                            uint64_t thread_id, int64_t process_id, std::string_view plugin_id,
                            std::string_view message) {
  // The ordered type keeps insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json line;
  line["timestamp"] = rfc3339_local(now);
  line["level"] = level_name(level);
  line["thread-id"] = thread_id;
  line["process-id"] = process_id;
  line["plugin-id"] = plugin_id;
  line["message"] = message;
  try {
    // Indent -1 puts the object on one line, and line feeds in the message come out escaped, so
    // one message cannot become two lines. The replace handler substitutes U+FFFD where the
    // default would throw on invalid UTF-8.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    panic(std::string("Failed to write JSON log: ") + e.what());
  }
}

JsonLogger::JsonLogger(LogSettings settings) : settings_(std::move(settings)) {
  current_ =
      settings_.folder / (settings_.base + std::string(kCurrentInfix) + std::string(kSuffix));
}

Result<std::unique_ptr<JsonLogger>> JsonLogger::start(LogSettings settings) {
  std::unique_ptr<JsonLogger> logger(new JsonLogger(std::move(settings)));
  std::error_code error;
  std::filesystem::create_directories(logger->settings_.folder, error);
  if (error) {
    return fail(
        Error(error.message()).context("cannot create " + logger->settings_.folder.string()));
  }
  // Declared after logger, so on a failed return the mutex is unlocked before the object that owns
  // it is freed.
  std::lock_guard lock(logger->mutex_);
  logger->retire_files();
  if (auto opened = logger->open_current(); !opened) return fail(opened.error());
  return logger;
}

Result<> JsonLogger::open_current() {
  // O_TRUNC gives an empty file even when retire_files could not move the old one away.
  UniqueFd fd(::open(current_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error(errno).context("cannot open " + current_.string()));
  file_.reset(std::move(fd));
  // Set only after a successful open: if opening fails during a rotation, the day stays old and
  // the next line tries again.
  file_day_ = local_day(settings_.clock());
  return {};
}

void JsonLogger::retire_files() {
  namespace fs = std::filesystem;
  // Special characters in the base name are escaped to match literally, so "a.b" becomes "a\.b".
  // The whole name must match, which leaves the current file out.
  const std::regex rotated(
      std::regex_replace(settings_.base, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "_r([0-9]{5})\\.json");
  std::vector<fs::path> old;
  int highest = -1;
  std::error_code error;
  for (fs::directory_iterator it(settings_.folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, rotated)) continue;
    // Exactly five digits matched, so stoi can neither throw nor overflow; "00007" gives 7 and the
    // next number is 8. With no match, highest stays -1 and numbering starts at 0.
    highest = std::max(highest, std::stoi(match[1].str()));
    old.push_back(it->path());
  }
  if (error) report("cannot list " + settings_.folder.string() + ": " + error.message());
  if (fs::exists(current_, error)) {
    char number[16];
    std::snprintf(number, sizeof number, "_r%05d", highest + 1);
    const fs::path target = settings_.folder / (settings_.base + number + std::string(kSuffix));
    fs::rename(current_, target, error);
    if (error) {
      report("cannot move " + current_.string() + ": " + error.message());
    } else {
      // The file just moved joins the list and is deleted with the others. If the move fails, it
      // keeps its name and is not deleted here.
      old.push_back(target);
    }
  }
  for (const auto& path : old) {
    // remove returns false without an error when the file is already gone, which is not worth a
    // report.
    if (!fs::remove(path, error) && error) {
      report("cannot delete " + path.string() + ": " + error.message());
    }
  }
}

void JsonLogger::write(logging::Level level, std::string_view message) {
  if (level == Level::Debug || level == Level::Trace) return;
  const auto now = settings_.clock();
  std::string line =
      json_log_format(now, level, siphash13_zero_keys(thread_number()),
                      static_cast<int64_t>(::getpid()), settings_.bundle_id, message);
  line += '\n';
  std::lock_guard lock(mutex_);
  // now was read before locking, so a thread may arrive with yesterday's time after another has
  // rotated. Comparing with > instead of != keeps it from rotating again.
  if (local_day(now) > file_day_) {
    file_.reset(UniqueFd());
    retire_files();
    if (auto opened = open_current(); !opened) report(opened.error().full());
  }
  if (file_.is_open()) {
    if (const int error = file_.write(line).error; error != 0) {
      report("cannot write " + current_.string() + ": " + os_error_text(error));
    }
  }
  // Still under the lock, so threads' lines do not mix on standard output; a failure here is
  // ignored.
  if (settings_.to_stdout) (void)logging::write_all(STDOUT_FILENO, line);
}

void start_desktop_log(LogSettings settings) {
  // Later callers wait for the first call to finish, and their settings are ignored.
  std::call_once(process_logger_once, [&] {
    auto logger = JsonLogger::start(std::move(settings));
    if (!logger) panic("Failed to initialize logger: " + logger.error().full());
    // Never destroyed: threads may log until the process is gone.
    installed.store(logger->release());
  });
}

void log_line(logging::Level level, std::string_view message) {
  if (JsonLogger* logger = installed.load()) logger->write(level, message);
}

void log_from_js(std::string_view level, std::string_view message) {
  logging::Level mapped = Level::Info;
  if (level == "error") {
    mapped = Level::Error;
  } else if (level == "warn") {
    mapped = Level::Warn;
  } else if (level == "debug") {
    mapped = Level::Debug;
  } else if (level == "trace") {
    mapped = Level::Trace;
  }
  log_line(mapped, "[JS] " + std::string(message));
}

std::string executable_base(std::string_view argv0) {
  std::filesystem::path path{std::string(argv0)};
  // Only the last extension goes: "/opt/app/x.y.bin" gives "x.y".
  return path.stem().string();
}

}  // namespace wm::desktop
