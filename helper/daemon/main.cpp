// The privileged helper daemon: started on demand by the supervisor, serves its one service.
#include <syslog.h>

#include <stop_token>

#include "helper/constants.h"
#include "helper/daemon/helper_daemon.h"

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
  // Nothing here asks it to stop: the supervisor ends the daemon with a signal, whose default
  // action stays, as the supervisor expects of it.
  std::stop_source stop;
  return wm::helper::run_daemon(wm::helper::DaemonOptions::builtin(WM_CODESIGN_ANCHOR),
                                stop.get_token());
}
