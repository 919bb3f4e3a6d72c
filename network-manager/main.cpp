// vosk-qmx-plugin-network-manager: keeps the machine's routing table as the client needs it,
// driven by the shell through its lifecycle service. Takes no arguments.
#include "network-manager/daemon.h"

int main() { return wm::nm::run_daemon(); }
