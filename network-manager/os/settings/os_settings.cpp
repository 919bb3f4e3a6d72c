#include "network-manager/os/settings/os_settings.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

constexpr std::string_view kAaaaRecords = "AAAA records";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

tl::unexpected<Error> command_failed(const Error& io_error) {
  return fail(Error(io_error).context(std::string(kCommandFailedText)));
}
tl::unexpected<Error> command_unsuccessful() { return fail(std::string(kCommandUnsuccessfulText)); }

// Lines end at a line feed; a carriage return before it is not part of the line.
bool any_line_contains(std::string_view text, std::string_view needle) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(needle) != std::string_view::npos) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

Result<> write_line(RunningCommand& command, std::string_view line) {
  std::string text(line);
  text += '\n';
  return command.write(text);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The well-formed sequence at the start of `text`: its code point and length; otherwise the
// length of the invalid part to replace (at least 1) with no code point.
std::pair<std::optional<char32_t>, size_t> next_sequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  char32_t c = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {std::nullopt, i};
    const uint8_t b = byte(i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {std::nullopt, i};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, length};
}

}  // namespace

std::string ipv6_state_key(std::string_view interface) {
  return "State:/Network/Service/" + std::string(interface) + "/IPv6";
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto [code_point, length] = next_sequence(bytes);
    if (code_point) {
      out.append(bytes.substr(0, length));
    } else {
      out.append(kReplacement);
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = next_sequence(text);
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last code point starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto [c, length] = next_sequence(text.substr(start));
    if (!c || start + length != text.size() || !is_white_space(*c)) break;
    text.remove_suffix(length);
  }
  return text;
}

OsSettings::OsSettings(std::string child_search_path, Ipv6Fix fix)
    : OsSettings(make_spawn_command_runner(std::move(child_search_path)), std::move(fix)) {}

OsSettings::OsSettings(std::unique_ptr<CommandRunner> runner, Ipv6Fix fix)
    : runner_(std::move(runner)), fix_(std::move(fix)) {}

Result<std::string> OsSettings::get_default_network_interface() {
  auto result = runner_->run({"sh", {"-c", "route -n get 0.0.0.0 | grep interface"}});
  if (!result) return command_failed(result.error());
  if (!result->success) {
    WM_LOG(kError, kOsSettingsLogTarget, "Failed to get default network interface");
    return command_unsuccessful();
  }
  const std::string text = decode_utf8_lossy(result->output);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::string();
  const std::string_view piece = std::string_view(text).substr(colon + 1);
  return std::string(trim_unicode_white_space(piece.substr(0, piece.find(':'))));
}

std::string OsSettings::interface_or_empty() {
  return get_default_network_interface().value_or(std::string());
}

Result<> OsSettings::enable_ipv6_resolution() {
  const auto test =
      runner_->run_piped({"scutil", {"--dns"}}, {"grep", {std::string(kAaaaRecords)}});
  if (test && test->success && any_line_contains(decode_utf8_lossy(test->output), kAaaaRecords)) {
    return {};
  }

  auto scutil = runner_->start({"scutil", {}}, Capture::kStderr);
  if (!scutil) return command_failed(scutil.error());
  const std::string interface = interface_or_empty();
  WM_LOG(kInfo, kOsSettingsLogTarget, "retrieved default interface: " + interface);

  const std::string lines[] = {
      "d.init",
      "d.add Addresses * " + fix_.address,
      "d.add InterfaceName " + interface,
      "d.add Router " + fix_.router,
      "set " + ipv6_state_key(interface),
  };
  for (const auto& line : lines) {
    if (auto written = write_line(**scutil, line); !written) {
      return command_failed(written.error());
    }
  }
  auto exit = (*scutil)->finish();
  if (!exit) return command_failed(exit.error());
  if (exit->success) {
    WM_LOG(kInfo, kOsSettingsLogTarget, "Command executed successfully");
    return {};
  }
  WM_LOG(kError, kOsSettingsLogTarget,
         "Error executing scutil command: " + decode_utf8_lossy(exit->output));
  return command_unsuccessful();
}

Result<> OsSettings::disable_ipv6_resolution() {
  const std::string remove_interface = interface_or_empty();
  const std::string show_interface = interface_or_empty();

  // A show that could not run at all proves nothing, so the remove goes ahead.
  const auto show = [&]() -> Result<CommandExit> {
    auto scutil = runner_->start({"scutil", {}}, Capture::kStdout);
    if (!scutil) return fail(scutil.error());
    for (const auto& line : {std::string("d.init"), "show " + ipv6_state_key(show_interface)}) {
      if (auto written = write_line(**scutil, line); !written) return fail(written.error());
    }
    return (*scutil)->finish();
  }();
  if (show) {
    if (!show->success) return {};
    if (!any_line_contains(decode_utf8_lossy(show->output), fix_.router)) return {};
  }

  auto scutil = runner_->start({"scutil", {}}, Capture::kStderr);
  if (!scutil) return command_failed(scutil.error());
  if (auto written = write_line(**scutil, "remove " + ipv6_state_key(remove_interface)); !written) {
    return command_failed(written.error());
  }
  auto exit = (*scutil)->finish();
  if (!exit) return command_failed(exit.error());
  if (exit->success) {
    WM_LOG(kInfo, kOsSettingsLogTarget, "Command to disable ipv6 resolution executed successfully");
    return {};
  }
  WM_LOG(kError, kOsSettingsLogTarget,
         "Error executing scutil command: " + decode_utf8_lossy(exit->output));
  return command_unsuccessful();
}

}  // namespace wm::nm
