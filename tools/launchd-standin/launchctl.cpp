// Root-only control of the supervisor stand-in: "remove LABEL" and "bootstrap [DOMAIN] PATH".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unique_fd.h"
#include "platform/launchd/control.h"

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fputs("launchctl: this operation requires root\n", stderr);
    return 1;
  }
  wm::launchd::Command command;
  if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
    command = {"remove", argv[2]};
  } else if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "bootstrap") == 0) {
    // The path is the last argument in both forms, so a domain given before it is accepted but not
    // sent.
    command = {"bootstrap", argv[argc - 1]};
  } else {
    std::fputs("usage: launchctl remove LABEL | launchctl bootstrap [system] PLIST\n", stderr);
    return 64;
  }
  const char* path = std::getenv("WM_LAUNCHD_CONTROL");
  if (path == nullptr) path = wm::launchd::kControlSocket;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The struct starts zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  // A SOCK_SEQPACKET socket keeps message boundaries, so one send is one whole command and one
  // receive one whole reply, with no framing.
  wm::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "launchctl: cannot reach the supervisor: %s\n", std::strerror(errno));
    return 5;
  }
  std::string text = wm::launchd::format_command(command);
  if (send(fd.get(), text.data(), text.size(), 0) < 0) return 5;
  char buf[32] = {};
  // The spare zero byte ends the text for atoi(). The reply is a decimal number that becomes the
  // exit status; a closed connection or an empty reply gives 5.
  if (recv(fd.get(), buf, sizeof buf - 1, 0) <= 0) return 5;
  int status = std::atoi(buf);
  if (status == 113)
    std::fprintf(stderr, "Could not find service \"%s\" in domain\n", command.argument.c_str());
  return status;
}
