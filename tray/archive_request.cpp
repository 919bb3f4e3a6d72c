/*
 * Turns a click on the archive item into one queued shell request. Both folders are worked out on
 * the calling thread, then a detached thread builds the request and passes it to the caller's
 * add_message. Since that callback returns nothing, this code never learns whether the request was
 * queued or dropped.
 */
#include "tray/archive_request.h"

#include <system_error>
#include <thread>

#include "desktop/auth_token.h"
#include "desktop/json_log.h"
#include "tray/identity.h"

namespace wm::tray {

using desktop::log_info;

std::string user_desktop_directory(std::optional<std::string> home) {
  (void)desktop::get_current_platform();
  return desktop::user_desktop_directory("user_desktop_directory function called.",
                                         std::move(home));
}

ShellRequest archive_request(const std::string& destination, const std::string& log_source) {
  ShellRequest request;
  auto* metadata = request.mutable_metadata();
  // Setting even an empty text marks the field as present, which leaving it out would not.
  metadata->set_plugin_auth_token("");
  metadata->set_plugin_id(std::string(kPluginId));
  metadata->set_user_id(desktop::user_id());
  auto* archive = request.mutable_archive_generate_initiate_message();
  archive->set_archive_destination(destination);
  archive->set_user_context_log_source(log_source);
  return request;
}

void send_archive_generate_initiate_message(const std::string& destination,
                                            const std::string& log_source,
                                            const AddShellMessage& add_message) {
  log_info("send_archive_generate_initiate_message function called.");
  add_message(archive_request(destination, log_source));
  log_info("Added request on sending archive generate initiate message to queue.");
}

void request_support_archive(AddShellMessage add_message, std::optional<std::string> home) {
  // `home` is copied here because the next statement moves it away.
  std::string destination = user_desktop_directory(home);
  std::string log_source = desktop::log_directory(desktop::get_current_platform(), std::move(home),
                                                  desktop::kTrayLogDirectory);
  try {
    // The thread outlives this call, so its closure owns both texts and the callback. Anything the
    // callback refers to must live until it returns. If the thread can't start, the click ends
    // with the error line below.
    std::thread([destination = std::move(destination), log_source = std::move(log_source),
                 add_message = std::move(add_message)] {
      send_archive_generate_initiate_message(destination, log_source, add_message);
    }).detach();
  } catch (const std::system_error& e) {
    desktop::log_error(std::string("Failed to start the support archive request: ") + e.what());
  }
}

}  // namespace wm::tray
