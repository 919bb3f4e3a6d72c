/*
 * Turns a control command into text and back.
 */
#pragma once

#include <optional>
#include <string>

namespace wm::launchd {

inline constexpr const char* kControlSocket = "/run/wm-launchd/control";

// One command on the control socket: "<verb>\n<argument>".
struct Command {
  std::string verb, argument;
};

inline std::string format_command(const Command& c) { return c.verb + "\n" + c.argument; }

inline std::optional<Command> parse_command(const std::string& text) {
  // Only the first line feed splits: "a\nb\nc" gives verb "a" and argument "b\nc". A verb
  // therefore cannot contain one.
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return Command{text.substr(0, nl), text.substr(nl + 1)};
}

}  // namespace wm::launchd
