/*
 * Publishes and removes an IPv6 state in the system configuration store by feeding command lines
 * to scutil's standard input. Enabling first looks for AAAA support in the resolver's report and
 * publishes only if it is not confirmed; disabling first shows the key and leaves it alone unless
 * the router text is in it or the show could not run. Both build the key from the interface that
 * route reports, and both reduce failures to two fixed texts.
 */
#include "network-manager/os/settings/os_settings.h"

#include <utility>

#include "common/utf8.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

constexpr std::string_view kAaaaRecords = "AAAA records";

// For a tool that could not be started, fed or waited for; one that ran and exited non-zero goes
// to command_unsuccessful.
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
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last line would repeat forever.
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

// Closes scutil's input, waits for it and reports how it ended.
Result<> finish_scutil(RunningCommand& scutil, std::string_view success_text) {
  auto exit = scutil.finish();
  if (!exit) return command_failed(exit.error());
  if (exit->success) {
    WM_LOG(kInfo, kOsSettingsLogTarget, std::string(success_text));
    return {};
  }
  // Both callers capture stderr, so the output logged here is scutil's own complaint.
  WM_LOG(kError, kOsSettingsLogTarget,
         "Error executing scutil command: " + decode_utf8_lossy(exit->output));
  return command_unsuccessful();
}

}  // namespace

std::string ipv6_state_key(std::string_view interface) {
  return "State:/Network/Service/" + std::string(interface) + "/IPv6";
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
  // From "  interface: en0\n" the part after the first colon is " en0\n", which trims to "en0".
  // Text without a colon is a success with an empty name.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::string();
  const std::string_view piece = std::string_view(text).substr(colon + 1);
  return std::string(trim_white_space(piece.substr(0, piece.find(':'))));
}

std::string OsSettings::interface_or_empty() {
  return get_default_network_interface().value_or(std::string());
}

Result<> OsSettings::enable_ipv6_resolution() {
  // A check that fails to run is not an error here; it leads on to publishing, just like one that
  // finds no match.
  const auto test =
      runner_->run_piped({"scutil", {"--dns"}}, {"grep", {std::string(kAaaaRecords)}});
  if (test && test->success && any_line_contains(decode_utf8_lossy(test->output), kAaaaRecords)) {
    return {};
  }

  // Started before the interface lookup, so a missing scutil ends the call without running route;
  // the process then waits for its input meanwhile.
  auto scutil = runner_->start({"scutil", {}}, Capture::kStderr);
  if (!scutil) return command_failed(scutil.error());
  const std::string interface = interface_or_empty();
  WM_LOG(kInfo, kOsSettingsLogTarget, "retrieved default interface: " + interface);

  // Order matters: d.init empties the working dictionary, the d.add lines fill it, and set stores
  // it under the key. The `*` makes Addresses an array.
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
  return finish_scutil(**scutil, "Command executed successfully");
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
    // With the default fix the router text is also the start of the address ending in "::10", so
    // either entry marks the state as ours.
    if (!any_line_contains(decode_utf8_lossy(show->output), fix_.router)) return {};
  }

  auto scutil = runner_->start({"scutil", {}}, Capture::kStderr);
  if (!scutil) return command_failed(scutil.error());
  if (auto written = write_line(**scutil, "remove " + ipv6_state_key(remove_interface)); !written) {
    return command_failed(written.error());
  }
  return finish_scutil(**scutil, "Command to disable ipv6 resolution executed successfully");
}

}  // namespace wm::nm
