/*
 * Maps a log level to its fixed upper-case text; a value outside the enumerators comes out as
 * "ERROR".
 */
#include "common/logging/level.h"

namespace wm::logging {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "ERROR";
}

}  // namespace wm::logging
