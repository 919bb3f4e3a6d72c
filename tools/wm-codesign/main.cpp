// Signs an executable for the helpers' code-signing check: writes <executable>.sig.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codesign/code_signing.h"

namespace {

// Returns 2 so that main can pass it on as the exit status, distinct from 1 for a failed signing.
int usage() {
  std::fputs(
      "usage: wm-codesign [--key PEM] [--cert PEM] [--chain PEM]... --identifier ID\n"
      "                   [--resource RELATIVE_PATH]... EXECUTABLE\n"
      "Without --key/--cert the build's signing identity is used.\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults are replaced piece by piece: an option given for the key leaves the certificate
  // and chain as they are here.
  wm::codesign::SigningIdentity identity{WM_CODESIGN_IDENTITY_DIR "/leaf.key",
                                         WM_CODESIGN_IDENTITY_DIR "/leaf.pem",
                                         {WM_CODESIGN_IDENTITY_DIR "/intermediate.pem"}};
  bool own_chain = false;
  std::string identifier, executable;
  std::vector<std::string> resources;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances i past the value it returns. With nothing left it gives nullptr, the option's
    // condition fails, and the argument falls through to usage(), as with a final "--key".
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--key" && (v = value())) {
      identity.key_pem_path = v;
    } else if (arg == "--cert" && (v = value())) {
      identity.cert_pem_path = v;
    } else if (arg == "--chain" && (v = value())) {
      // The first --chain drops the built-in intermediate; later ones append, so two options give
      // a chain of exactly those two files in order.
      if (!own_chain) identity.chain_pem_paths.clear();
      own_chain = true;
      identity.chain_pem_paths.push_back(v);
    } else if (arg == "--identifier" && (v = value())) {
      identifier = v;
    } else if (arg == "--resource" && (v = value())) {
      resources.push_back(v);
    } else if (arg.rfind("--", 0) != 0 && executable.empty()) {
      // Only one executable is accepted; a second plain argument ends in usage().
      executable = arg;
    } else {
      return usage();
    }
  }
  if (identifier.empty() || executable.empty()) return usage();
  auto signed_ok = wm::codesign::sign(executable, identifier, resources, identity);
  if (!signed_ok) {
    std::fprintf(stderr, "wm-codesign: %s\n", signed_ok.error().full().c_str());
    return 1;
  }
  return 0;
}
