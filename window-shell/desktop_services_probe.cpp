// Test tool: runs one desktop service of the window shell from the command line.
//   desktop_services_probe notify <app name> <title> <body>
//   desktop_services_probe reveal <path> [opener]
//   desktop_services_probe open-link <url>     (default scope)
//   desktop_services_probe launch-reaped <count> (launches `true`; prints the zombies left)
// Prints "ok" or "error: <text>".
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "window-shell/desktop.h"
#include "window-shell/scope.h"

namespace {

int zombie_children() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
        ppid == ::getpid()) {
      ++zombies;
    }
  }
  ::closedir(proc);
  return zombies;
}

int done(const wm::Result<void>& result) {
  if (result) {
    std::cout << "ok" << std::endl;
    return 0;
  }
  std::cout << "error: " << result.error().message() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "notify" && argc == 5)
    return done(wm::shell::notify({argv[2], argv[3], argv[4], "", ""}));
  if (what == "reveal" && (argc == 3 || argc == 4)) {
    wm::shell::RevealOptions options;
    if (argc == 4) options.opener = argv[3];
    return done(wm::shell::reveal(argv[2], options));
  }
  if (what == "open-link" && argc == 3) {
    return done(wm::shell::open_link(wm::shell::kDefaultLinkScope, argv[2]));
  }
  if (what == "launch-reaped" && argc == 3) {
    for (int i = 0; i < std::stoi(argv[2]); ++i) {
      if (auto r = wm::shell::launch({"true"}); !r) return done(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::cout << "zombies " << zombie_children() << std::endl;
    return 0;
  }
  std::cerr << "usage: desktop_services_probe notify|reveal|open-link|launch-reaped ...\n";
  return 2;
}
