// libFuzzer target: a configuration the vetting accepts, read back the way the VPN process reads
// it (pieces of a line, quoting, its own block rules), holds only allowed directives, and none of
// the directives that name a file has a path left (the only files are inlined blocks).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/daemon/config_vetting.h"

namespace {

bool names_a_file(const std::string& name) {
  return name == "ca" || name == "cert" || name == "key" || name == "auth-user-pass";
}

bool allowed(const std::string& name) {
  if (name == "script-security") return true;
  for (const auto& entry : wm::helper::allowed_directives()) {
    if (entry == name) return true;
  }
  return false;
}

// Option names are lower-case letters, digits and dashes, a letter first; the VPN process stops at
// any other name as an unknown option (the patterns let quotes, blanks and capitals around a
// directive).
bool could_be_an_option(const std::string& name) {
  if (name.empty() || !std::islower(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return false;
  }
  return true;
}

// The VPN process's reads: a line in pieces of at most max - 1 bytes, the line feed included.
std::string_view next_piece(std::string_view& rest, size_t max) {
  size_t end = rest.find('\n');
  end = end == std::string_view::npos ? rest.size() : end + 1;
  if (end > max - 1) end = max - 1;
  std::string_view piece = rest.substr(0, end);
  rest.remove_prefix(end);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto vetted = wm::helper::vet_config(wm::helper::split_lines(text), "nobody-here");
  if (!vetted) return 0;
  std::string out = *vetted + "script-security 1";
  std::string_view rest = out;
  std::string close_tag;
  while (!rest.empty()) {
    if (!close_tag.empty()) {
      std::string_view piece = next_piece(rest, 131072);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())))
        piece.remove_prefix(1);
      if (piece.starts_with(close_tag)) close_tag.clear();
      continue;
    }
    std::string piece(next_piece(rest, 262144));
    if (!piece.empty() && piece.back() == '\n') piece.pop_back();
    auto words = wm::helper::ovpn_words(piece);
    if (!words || words->empty()) continue;
    std::string first = (*words)[0];
    if (first.rfind("--", 0) == 0) first.erase(0, 2);
    if (words->size() == 1 && first.size() >= 2 && first.front() == '<' && first.back() == '>') {
      std::string tag = first.substr(1, first.size() - 2);
      if (tag != "ca" && tag != "cert" && tag != "key") std::abort();
      close_tag = "</" + tag + ">";
      continue;
    }
    if (names_a_file(first) && words->size() >= 2) std::abort();
    if (allowed(first)) continue;
    if (could_be_an_option(first)) std::abort();
    break;
  }
  return 0;
}
