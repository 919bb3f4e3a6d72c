#include "uninstaller/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "common/unique_fd.h"
#include "uninstaller/identity.h"

namespace wm::uninstaller {

namespace {

// Levels in capitals, warnings as "WARN".
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::warn:
        name = "WARN";
        break;
      case spdlog::level::err:
      case spdlog::level::critical:
        name = "ERROR";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::mutex lock;
std::shared_ptr<spdlog::logger> app_logger;
std::shared_ptr<spdlog::logger> localization_logger;

spdlog::level::level_enum spd_level(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

std::filesystem::path log_folder(const std::optional<std::string>& home) {
  std::filesystem::path relative =
      std::filesystem::path("Library/Logs/Wendmere Client") / std::string(kAppId);
  if (!home || home->empty()) return relative;
  return std::filesystem::path(*home) / relative;
}

Result<void> start_log(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(folder.string() + ": " + os_error_text(error.value()));
  auto file = folder / std::string(kLogFileName);
  if (auto size = std::filesystem::file_size(file, error); !error && size > kMaxLogSize) {
    std::filesystem::remove(file, error);
  }
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(
        spdlog::pattern_time_type::utc, std::string(spdlog::details::os::default_eol));
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
    sink->set_formatter(std::move(formatter));
    auto make = [&](std::string_view name) {
      auto logger = std::make_shared<spdlog::logger>(std::string(name), sink);
      logger->set_level(spdlog::level::trace);
      logger->flush_on(spdlog::level::trace);
      return logger;
    };
    std::lock_guard guard(lock);
    app_logger = make(kAppTarget);
    localization_logger = make(kLocalizationTarget);
  } catch (const spdlog::spdlog_ex& e) {
    return fail(e.what());
  }
  return {};
}

void log_line(Level level, std::string_view target, std::string_view text) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard guard(lock);
    logger = target == kLocalizationTarget ? localization_logger : app_logger;
  }
  if (logger) logger->log(spd_level(level), "{}", text);
}

void stop_log() {
  std::lock_guard guard(lock);
  app_logger.reset();
  localization_logger.reset();
}

}  // namespace wm::uninstaller
