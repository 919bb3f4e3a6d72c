// Test tool: prints the window shell's bridge script, so the page tests run the page over the
// same script the program injects.
#include <iostream>

#include "window-shell/bridge.h"

int main(int argc, char** argv) {
  std::cout << wm::shell::bridge_script(argc > 1 ? argv[1] : "main");
  return std::cout ? 0 : 1;
}
