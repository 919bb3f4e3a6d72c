// standin-scutil: the daemon's "scutil" tool on Linux, for the system configuration commands
// that the OS settings code runs, over a store file of its own:
//
//   scutil --dns   prints a resolver configuration; its flags line names "AAAA records" only
//                  while a "State:/Network/Service/<name>/IPv6" entry with a Router is stored.
//   scutil         reads commands on standard input, one a line:
//                    d.init                        empty the scratch dictionary
//                    d.add KEY [*|#|?] VALUE...    add a text, array, number or boolean value
//                    set KEY / show KEY / remove KEY
//                    quit
//                  Exits 1 when any command failed (errors on standard error), else 0.
//
// The store is "store.json" in the folder named by WM_SCUTIL_STANDIN_DIR, by default
// "/Library/Application Support/Wendmere Client/scutil-standin". Every input line is appended
// to "commands.log" in the same folder, so tests can see what arrived and in which order.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kDefaultFolder =
    "/Library/Application Support/Wendmere Client/scutil-standin";

fs::path store_folder() {
  const char* folder = std::getenv("WM_SCUTIL_STANDIN_DIR");
  return folder != nullptr && *folder != '\0' ? fs::path(folder) : fs::path(kDefaultFolder);
}

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Serialises the sessions that change the store; readers see whole files thanks to rename.
class StoreLock {
 public:
  explicit StoreLock(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    fd_ = ::open((folder / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw StoreError(errno_text("cannot open the store lock"));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw StoreError(errno_text("cannot lock the store"));
    }
  }
  ~StoreLock() { ::close(fd_); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

json load_store(const fs::path& folder) {
  const fs::path path = folder / "store.json";
  std::ifstream in(path);
  if (!in) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return json::object();
    throw StoreError(errno_text("cannot read " + path.string()));
  }
  json store = json::parse(in, nullptr, false);
  if (!store.is_object()) throw StoreError("store " + path.string() + " is not a JSON object");
  return store;
}

void save_store(const fs::path& folder, const json& store) {
  const fs::path path = folder / "store.json";
  const fs::path temporary = folder / "store.json.new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << store.dump(2) << "\n";
    if (!out.flush()) throw StoreError("cannot write " + temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    throw StoreError(errno_text("cannot replace " + path.string()));
  }
}

void print_value(std::ostream& out, const json& value, int indent) {
  const std::string pad(indent * 2, ' ');
  if (value.is_object()) {
    out << "<dictionary> {\n";
    for (const auto& [key, item] : value.items()) {
      out << pad << "  " << key << " : ";
      print_value(out, item, indent + 1);
    }
    out << pad << "}\n";
  } else if (value.is_array()) {
    out << "<array> {\n";
    for (size_t i = 0; i < value.size(); ++i) {
      out << pad << "  " << i << " : ";
      print_value(out, value[i], indent + 1);
    }
    out << pad << "}\n";
  } else if (value.is_string()) {
    out << value.get<std::string>() << "\n";
  } else if (value.is_boolean()) {
    out << (value.get<bool>() ? "TRUE" : "FALSE") << "\n";
  } else {
    out << value.dump() << "\n";
  }
}

bool ipv6_router_set(const json& store) {
  for (const auto& [key, value] : store.items()) {
    if (!key.starts_with("State:/Network/Service/") || !key.ends_with("/IPv6")) continue;
    const auto router = value.find("Router");
    if (router != value.end() && router->is_string() && !router->get<std::string>().empty()) {
      return true;
    }
  }
  return false;
}

int print_dns() {
  json store;
  try {
    store = load_store(store_folder());
  } catch (const StoreError& e) {
    std::cerr << "scutil: " << e.what() << "\n";
    return 1;
  }
  std::cout << "DNS configuration\n\nresolver #1\n";
  std::ifstream resolv("/etc/resolv.conf");
  std::string line;
  int index = 0;
  while (std::getline(resolv, line)) {
    std::istringstream fields(line);
    std::string word;
    std::string address;
    if (fields >> word >> address && word == "nameserver") {
      std::cout << "  nameserver[" << index++ << "] : " << address << "\n";
    }
  }
  std::cout << "  flags    : Request A records";
  if (ipv6_router_set(store)) std::cout << ", Request AAAA records";
  std::cout << "\n";
  return 0;
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

json parse_number(const std::string& text) {
  size_t used = 0;
  const double number = std::stod(text, &used);
  if (used != text.size()) throw std::invalid_argument(text);
  if (!std::isfinite(number)) throw std::invalid_argument(text);
  if (std::fabs(number) < 9.0e18 && number == std::trunc(number)) {
    return static_cast<long long>(number);
  }
  return number;
}

json parse_boolean(const std::string& text) {
  if (text == "1" || text == "TRUE" || text == "true" || text == "YES" || text == "yes") {
    return true;
  }
  if (text == "0" || text == "FALSE" || text == "false" || text == "NO" || text == "no") {
    return false;
  }
  throw std::invalid_argument(text);
}

class Session {
 public:
  explicit Session(fs::path folder) : folder_(std::move(folder)) {}

  // False when the command failed; its error is on standard error.
  bool run(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    try {
      if (command == "d.init" && words.size() == 1) {
        scratch_ = json::object();
      } else if (command == "d.add" && words.size() >= 3) {
        return add(words);
      } else if (command == "set" && words.size() == 2) {
        StoreLock lock(folder_);
        json store = load_store(folder_);
        store[words[1]] = scratch_;
        save_store(folder_, store);
      } else if (command == "show" && words.size() == 2) {
        const json store = load_store(folder_);
        const auto entry = store.find(words[1]);
        if (entry == store.end()) return error("No such key");
        print_value(std::cout, *entry, 0);
      } else if (command == "remove" && words.size() == 2) {
        StoreLock lock(folder_);
        json store = load_store(folder_);
        if (store.erase(words[1]) == 0) return error("No such key");
        save_store(folder_, store);
      } else {
        return error("unknown or malformed command: " + command);
      }
    } catch (const StoreError& e) {
      return error(e.what());
    }
    return true;
  }

 private:
  bool add(const std::vector<std::string>& words) {
    const std::string& key = words[1];
    size_t first = 2;
    std::string flag;
    if (words[2] == "*" || words[2] == "#" || words[2] == "?") {
      flag = words[2];
      first = 3;
    }
    const std::vector<std::string> values(words.begin() + static_cast<long>(first), words.end());
    if (values.empty()) return error("d.add: no value for " + key);
    try {
      if (flag == "*") {
        scratch_[key] = values;
      } else if (values.size() != 1) {
        return error("d.add: one value expected for " + key);
      } else if (flag == "#") {
        scratch_[key] = parse_number(values[0]);
      } else if (flag == "?") {
        scratch_[key] = parse_boolean(values[0]);
      } else {
        scratch_[key] = values[0];
      }
    } catch (const std::exception&) {
      return error("d.add: invalid value for " + key);
    }
    return true;
  }

  bool error(const std::string& text) {
    std::cerr << "scutil: " << text << "\n";
    return false;
  }

  fs::path folder_;
  json scratch_ = json::object();
};

int run_commands() {
  const fs::path folder = store_folder();
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::ofstream log(folder / "commands.log", std::ios::app);
  if (!log) std::cerr << "scutil: cannot append to " << (folder / "commands.log") << "\n";

  Session session(folder);
  bool all_ok = true;
  for (std::string line; std::getline(std::cin, line);) {
    if (log) log << line << "\n" << std::flush;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto words = split_words(line);
    if (words.empty()) continue;
    if (words[0] == "quit" && words.size() == 1) break;
    all_ok = session.run(words) && all_ok;
  }
  std::cout.flush();
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--dns") return print_dns();
  if (argc == 1) return run_commands();
  std::cerr << "usage: scutil [--dns]\n";
  return 2;
}
