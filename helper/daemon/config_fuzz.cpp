// libFuzzer target: a configuration the vetting accepts, read back the way the VPN process reads
// it (pieces of a line, quoting, its own block rules), holds only allowed directives.
#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/daemon/config_vetting.h"

namespace {

// The patterns allow quotes, blanks and case variants around a directive; the VPN process takes
// such a name as an unknown option and stops. What is left of the name once they are gone must
// be an allowed directive.
bool allowed(const std::string& word) {
  std::string name;
  for (char c : word) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') name += c;
  }
  while (!name.empty() && name.front() == '-') name.erase(0, 1);
  if (name == "script-security") return true;
  for (const auto& entry : wm::helper::allowed_directives()) {
    if (strcasecmp(entry.c_str(), name.c_str()) == 0) return true;
  }
  return false;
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
    // An empty option name is an unknown option: the VPN process stops there.
    if (first.empty()) break;
    if (first.rfind("--", 0) == 0) first.erase(0, 2);
    if (words->size() == 1 && first.size() >= 2 && first.front() == '<' && first.back() == '>') {
      std::string tag = first.substr(1, first.size() - 2);
      if (tag != "ca" && tag != "cert" && tag != "key") std::abort();
      close_tag = "</" + tag + ">";
      continue;
    }
    if (!allowed(first)) std::abort();
  }
  return 0;
}
