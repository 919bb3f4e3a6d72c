/*
 * Serves a page's request to log a line: reads level, then message, rejects at the first that
 * fails, and otherwise logs and resolves with null.
 */
#include "desktop-shared/log_command.h"

#include "desktop-shared/json_log.h"

namespace wm::desktop {

void log_from_js_command(const shell::Invocation& call, shell::Responder reply) {
  auto level = shell::text_arg(call, "level");
  if (!level) return reply.reject(level.error().message());
  auto message = shell::text_arg(call, "message");
  if (!message) return reply.reject(message.error().message());
  log_from_js(*level, *message);
  reply.resolve(nullptr);
}

}  // namespace wm::desktop
