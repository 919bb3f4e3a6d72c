/*
 * Feeds the desktop log from page calls and from the window shell. Each path of the command
 * answers once: with the first bad argument's message, or with null after logging.
 */
#include "desktop/log_command.h"

#include "desktop/json_log.h"

namespace wm::desktop {

void log_from_js_command(const shell::Invocation& call, shell::Responder reply) {
  auto level = shell::text_arg(call, "level");
  if (!level) return reply.reject(level.error().message());
  auto message = shell::text_arg(call, "message");
  if (!message) return reply.reject(message.error().message());
  log_from_js(*level, *message);
  reply.resolve(nullptr);
}

shell::LogSink shell_log_sink() {
  auto write = [](shell::LogLevel level, const std::string& text) { log_line(level, text); };
  return {write, nullptr};
}

}  // namespace wm::desktop
