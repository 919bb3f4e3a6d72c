// Stand-ins for the VPN bundle's two programs, signed by the tests. As "openssl list -providers"
// it prints /run/fake-openssl-providers (a list ending in an active fips block when missing). As
// the VPN process it records its arguments and environment in /run/fake-ovpn-<pid>.args and acts
// by the word in /run/fake-ovpn-mode: bind (the default), exit, late (binds after 60 s, past any
// lookup window however slow lsof is on a loaded machine), second
// (a child binds the port on 127.0.0.2 as well), nobody (binds as uid 65534), ignore-term.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int bound_to(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("fake ozta-openvpn: bind");
    std::exit(1);
  }
  return fd;
}

void start_listening(int fd) {
  if (listen(fd, 4) != 0) {
    std::perror("fake ozta-openvpn: listen");
    std::exit(1);
  }
}

void listen_on(const char* address, int port) { start_listening(bound_to(address, port)); }

[[noreturn]] void idle() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "list") == 0) {
    std::string list = slurp("/run/fake-openssl-providers");
    if (list.empty()) {
      list =
          "Providers:\n  base\n    name: OpenSSL Base Provider\n    version: 3.0.16\n"
          "    status: active\n  fips\n    name: OpenSSL FIPS Provider\n    version: 3.0.16\n"
          "    status: active\n";
    }
    std::cout << list;
    return 0;
  }
  {
    std::ofstream out("/run/fake-ovpn-" + std::to_string(getpid()) + ".args");
    for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
    out << "--env--\n";
    for (char** e = environ; *e; ++e) out << *e << '\n';
  }
  // The name the kernel was given to execute: kernels before 6.14 name the process after its
  // last component, so this shows how the process is named whatever kernel runs the test.
  std::ofstream("/run/fake-ovpn-" + std::to_string(getpid()) + ".execfn")
      << reinterpret_cast<const char*>(getauxval(AT_EXECFN)) << '\n';
  int port = 0;
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::strcmp(argv[i], "--management") == 0) port = std::atoi(argv[i + 2]);
  }
  std::string mode = slurp("/run/fake-ovpn-mode");
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
  if (mode == "exit") return 1;
  if (mode == "late") sleep(60);
  if (mode == "nobody" && setuid(65534) != 0) return 1;
  if (mode == "ignore-term") signal(SIGTERM, SIG_IGN);
  if (mode == "second") {
    // The child listens before this process does, so the start never sees the port held by
    // this process alone, however slowly the child comes up.
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const int own = bound_to("127.0.0.1", port);
    if (fork() == 0) {
      std::ofstream("/run/fake-ovpn-" + std::to_string(getpid()) + ".args") << "second\n";
      listen_on("127.0.0.2", port);
      (void)!write(ready[1], "1", 1);
      idle();
    }
    char byte;
    if (read(ready[0], &byte, 1) != 1) return 1;
    start_listening(own);
    idle();
  }
  listen_on("127.0.0.1", port);
  idle();
}
