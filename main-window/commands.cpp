/*
 * Turns calls from the page into protobuf requests on the stream manager's queue. page_commands
 * builds a table of names and handlers; a shell command's handler passes its body to `spawn`, the
 * body fills one request and hands it to add_message, and the page is answered when the body
 * returns. Handlers and tasks hold the manager by reference, so it must outlive them. An answer of
 * success means the body ran to its end, not that the shell received anything.
 */
#include "main-window/commands.h"

#include <thread>

#include "common/utf8.h"
#include "desktop/json_log.h"
#include "desktop/log_command.h"
#include "desktop/platform.h"
#include "main-window/page_events.h"

namespace wm::main_window {

using desktop::log_error;
using desktop::log_info;

namespace {

// The common start of the requests built here, so a new command should begin with it too. The
// caller then selects the variant, which leaves the metadata as it is.
Request with_metadata() {
  Request request;
  *request.mutable_metadata() = request_metadata();
  return request;
}

// A shell command without arguments: its entry line, the request that `fill` completes (after
// the entry line), add_message, and its closing line whether or not the request went out.
void queue_request(StreamManager& manager, std::string_view entry, std::string_view closing,
                   const std::function<void(Request&)>& fill) {
  // Logged before `fill` runs, because some fills log lines of their own: the local sign-in emits
  // a status, and the archive request looks up folders.
  log_info(entry);
  Request request = with_metadata();
  fill(request);
  manager.add_message(request);
  log_info(closing);
}

}  // namespace

Result<void> send_magic_string_to_shell(StreamManager& manager, const std::string& token) {
  log_info("send_magic_string_to_shell function called.");
  // Trimmed before the check, so " \t abc  " is sent as "abc" and a token of blanks alone is
  // refused before any status event or request.
  const std::string trimmed(trim_white_space(token));
  if (trimmed.empty()) {
    log_error("Invalid token");
    return fail("Invalid token");
  }
  (void)emit_connection_status_update(connecting_status());
  Request request = with_metadata();
  request.mutable_auth_initiate_response()->set_org_identifier(trimmed);
  manager.add_message(request);
  // The token is the organisation's sign-in id, not a credential.
  log_info("Added request on sending magic string " + trimmed + " to queue");
  return {};
}

void send_local_auth_request_to_shell(StreamManager& manager) {
  queue_request(manager, "send_local_auth_request_to_shell function called.",
                "local config auth intiate request sending", [](Request& request) {
                  (void)emit_connection_status_update(connecting_status());
                  // The bare call is enough: a protobuf mutable accessor marks the sub-message as
                  // present, so the request carries this variant although it has no fields set.
                  request.mutable_local_config_auth_initiate_request();
                });
}

void send_connection_status_request(StreamManager& manager) {
  queue_request(manager, "send_connection_status_request function called.",
                "Added request on sending connection status request to queue",
                [](Request& request) { request.mutable_connection_status_request(); });
}

void send_auth_status_request(StreamManager& manager) {
  queue_request(manager, "send_auth_status_request function called.",
                "Added request on sending auth status request to queue",
                [](Request& request) { request.mutable_auth_status_request(); });
}

void send_initial_system_check_request(StreamManager& manager) {
  queue_request(manager, "send_initial_system_check_request function called.",
                "Added request on sending initial system check request to queue",
                [](Request& request) { request.mutable_initial_system_check_request(); });
}

void send_disconnect_request_to_shell(StreamManager& manager) {
  queue_request(manager, "Send Disconnect request to Shell is called",
                "Request to Shell to disconnect is sent successfully",
                [](Request& request) { request.mutable_disconnect_request(); });
}

void send_archive_generate_initiate_message(StreamManager& manager) {
  queue_request(
      manager, "send_archive_generate_initiate_message function called.",
      "Added request on sending archive generate initiate message to queue", [](Request& request) {
        auto* archive = request.mutable_archive_generate_initiate_message();
        archive->set_archive_destination(desktop::user_desktop_directory());
        // The folder of both desktop programs' logs, not this program's own.
        archive->set_user_context_log_source(desktop::log_directory(desktop::Platform::MacOS));
      });
}

// Nothing joins the thread, so whatever a task refers to must live until the task has ended.
void spawn_detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

std::vector<std::pair<std::string, shell::CommandHandler>> page_commands(StreamManager& manager,
                                                                         Spawn spawn) {
  std::vector<std::pair<std::string, shell::CommandHandler>> commands;
  commands.emplace_back("log_from_js", desktop::log_from_js_command);
  commands.emplace_back("send_magic_string_to_shell",
                        [&manager, spawn](const shell::Invocation& call, shell::Responder reply) {
                          auto token = shell::text_arg(call, "token");
                          // A token that is absent or not a string is refused here, on the calling
                          // thread, before a task is started.
                          if (!token) return reply.reject(token.error().message());
                          spawn([&manager, reply, token = std::move(*token)] {
                            auto sent = send_magic_string_to_shell(manager, token);
                            if (!sent) return reply.reject(sent.error().message());
                            reply.resolve(nullptr);
                          });
                        });
  using Body = void (*)(StreamManager&);
  const std::pair<const char*, Body> plain[] = {
      {"send_local_auth_request_to_shell", send_local_auth_request_to_shell},
      {"send_connection_status_request", send_connection_status_request},
      {"send_auth_status_request", send_auth_status_request},
      {"send_initial_system_check_request", send_initial_system_check_request},
      {"send_disconnect_request_to_shell", send_disconnect_request_to_shell},
      {"send_archive_generate_initiate_message", send_archive_generate_initiate_message},
  };
  for (const auto& entry : plain) {
    // The lambda outlives `plain`, which is gone when this function returns, so it captures the
    // function pointer by value and not the entry.
    const Body body = entry.second;
    commands.emplace_back(
        entry.first, [&manager, spawn, body](const shell::Invocation&, shell::Responder reply) {
          // Without an open stream add_message pauses between attempts, 999 times for 1000 ms in
          // the default case the tests describe, so a body must not hold up the caller's thread.
          spawn([&manager, reply, body] {
            body(manager);
            reply.resolve(nullptr);
          });
        });
  }
  return commands;
}

}  // namespace wm::main_window
