// The privileged helper daemon: started on demand by the supervisor, serves its one service.
#include <syslog.h>

#include "helper/constants.h"
#include "helper/daemon/helper_daemon.h"
#include "platform/xpc/connection.h"

// Both property lists ride in the executable, as the installer reads them from there.
asm(".pushsection .info_plist,\"a\"\n"
    ".incbin \"" WM_INFO_PLIST
    "\"\n"
    ".popsection\n"
    ".pushsection .launchd_plist,\"a\"\n"
    ".incbin \"" WM_LAUNCHD_PLIST
    "\"\n"
    ".popsection\n");

int main() {
  // Notices also reach standard error, which the supervisor appends to the error log.
  openlog(wm::helper::HELPER_LABEL, LOG_PERROR | LOG_PID, LOG_DAEMON);
  auto listener = wm::xpc::Listener::create_mach_service(wm::helper::HELPER_LABEL);
  if (!listener) {
    syslog(LOG_NOTICE, "Failed to create service.");
    return 1;
  }
  syslog(LOG_NOTICE, "Configuring connection event handler for helper");
  wm::helper::HelperDaemon daemon(wm::helper::DaemonPaths::builtin(), WM_CODESIGN_ANCHOR);
  listener->set_connection_handler([&](const wm::xpc::PeerInfo& peer) {
    syslog(LOG_NOTICE, "Configuring message event handler for helper.");
    return daemon.verify_caller(peer);
  });
  listener->set_message_handler([&](const wm::xpc::Message& m) { return daemon.handle(m); });
  auto ran = listener->run();
  if (!ran) {
    syslog(LOG_NOTICE, "Service loop failed: %s", ran.error().message().c_str());
    return 1;
  }
  return 0;
}
