// Prints the vetted form of the configuration on standard input, as the daemon would hand it to
// the VPN process, or exits 3 when the vetting rejects it. USER owns the files the lines name.
#include <iostream>
#include <iterator>
#include <string>

#include "helper/daemon/config_vetting.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vet-config USER < CONFIG\n";
    return 2;
  }
  std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto vetted = wm::helper::vet_config(wm::helper::split_lines(text), argv[1]);
  if (!vetted) return 3;
  std::cout << *vetted << "script-security 1";
  return 0;
}
