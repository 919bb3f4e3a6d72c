/*
 * Maps random tokens to plugin ids, keeps plugin payloads in nested maps backed by a JSON file,
 * and appends call records to a log. open() loads the file once; after that lookups are answered
 * from the maps and the file is only written. Methods that touch the maps take mutex_ themselves,
 * and it is not recursive, so code holding it must not call another method that locks; save()
 * relies on its caller's lock instead. Tokens are never removed, which keeps their issue numbers
 * unique.
 */
#include "tools/standin_shell/shell_state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/strict_json.h"
#include "common/unique_fd.h"

namespace wm::tools {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// Gives two lowercase hex digits per random byte, so 32 bytes become 64 characters. Throws when
// the system call fails.
std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom may be interrupted or return fewer bytes than asked for, so each pass fills only
    // what is still missing.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("getrandom: " + os_error_text(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps the shifted value non-negative for bytes from 0x80 up: 0xa7 gives the
  // indexes 10 and 7, hence "a7".
  for (const unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Writes the whole text to a new file readable by its owner only.
Result<> write_private(const std::string& path, std::string_view text, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return fail(path + ": " + os_error_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path + ": " + os_error_text(errno));
    // write may accept only part of the text; the remainder goes round again.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::map<std::string, std::map<std::string, std::string>>> read_storage(
    const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::ifstream in(path);
  // A file that cannot be opened counts as an empty store, as on a first run. One that opens but
  // is not a map of maps of strings makes open() fail.
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  auto root = json::parse(text.str());
  if (!root) return fail(std::move(root.error()).context(path));
  if (root->kind() != json::Value::Kind::kObject) return fail(root->type_error("a map"));
  for (const auto& plugin : root->members()) {
    if (plugin.value.kind() != json::Value::Kind::kObject) {
      return fail(plugin.value.type_error("a map"));
    }
    for (const auto& entry : plugin.value.members()) {
      auto payload = entry.value.string();
      if (!payload) return fail(payload.error());
      out[plugin.key][entry.key] = std::move(*payload);
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<ShellState>> ShellState::open(std::string storage_path,
                                                     std::string call_log_path) {
  std::unique_ptr<ShellState> state(new ShellState);
  state->storage_path_ = std::move(storage_path);
  state->call_log_path_ = std::move(call_log_path);
  if (!state->storage_path_.empty()) {
    auto stored = read_storage(state->storage_path_);
    if (!stored) return fail(stored.error());
    state->storage_ = std::move(*stored);
  }
  return state;
}

std::string ShellState::issue_token(const std::string& plugin_id) {
  std::string token = random_hex(32);
  std::lock_guard lock(mutex_);
  // Numbers start at 1 and follow the map's size, so the third token issued is number 3. Removing
  // entries would make numbers repeat.
  const int number = static_cast<int>(tokens_.size()) + 1;
  tokens_[token] = {plugin_id, number};
  return token;
}

std::optional<std::string> ShellState::plugin_for(std::string_view authorization) const {
  if (!authorization.starts_with(kBearer)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(std::string(authorization.substr(kBearer.size())));
  if (found == tokens_.end()) return std::nullopt;
  return found->second.first;
}

std::string ShellState::describe_authorization(std::string_view authorization) const {
  if (!authorization.starts_with(kBearer)) return "(not a bearer credential)";
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(std::string(authorization.substr(kBearer.size())));
  if (found == tokens_.end()) return "Bearer (unknown token)";
  return "Bearer token#" + std::to_string(found->second.second);
}

Result<> ShellState::store(const std::string& plugin_id, const std::string& key,
                           const std::string& payload) {
  std::lock_guard lock(mutex_);
  auto& entries = storage_[plugin_id];
  // Copies the old payload before it is overwritten, so that a failed save can be undone. If "k"
  // holds "a" and saving "b" fails, "k" holds "a" again; a key that was new is erased.
  const auto before =
      entries.find(key) == entries.end() ? std::nullopt : std::optional<std::string>(entries[key]);
  entries[key] = payload;
  auto saved = save();
  // What the file does not hold is not stored.
  if (!saved) {
    if (before) {
      entries[key] = *before;
    } else {
      entries.erase(key);
    }
  }
  return saved;
}

std::optional<std::string> ShellState::retrieve(const std::string& plugin_id,
                                                const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto plugin = storage_.find(plugin_id);
  if (plugin == storage_.end()) return std::nullopt;
  const auto entry = plugin->second.find(key);
  if (entry == plugin->second.end()) return std::nullopt;
  return entry->second;
}

// Logging never fails the caller: a record that cannot be converted or written is dropped. The
// lock keeps lines from different threads from mixing.
void ShellState::log_call(const nlohmann::ordered_json& record) {
  if (call_log_path_.empty()) return;
  auto line = json::write(record);
  std::lock_guard lock(mutex_);
  if (line) (void)write_private(call_log_path_, *line + "\n", true);
}

Result<> ShellState::save() const {
  if (storage_path_.empty()) return {};
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [plugin, entries] : storage_) {
    // A plugin without entries gets no member in the file, because root[plugin] is created only
    // when a payload is assigned.
    for (const auto& [key, payload] : entries) root[plugin][key] = payload;
  }
  auto text = json::write(root);
  if (!text) return fail(text.error());
  // A crash while writing must not leave a half-written store behind.
  const std::string temporary = storage_path_ + ".tmp";
  if (auto written = write_private(temporary, *text, false); !written) return written;
  // The temporary file lies beside the target, so rename replaces the old store in one step on the
  // same file system.
  if (::rename(temporary.c_str(), storage_path_.c_str()) != 0) {
    return fail(storage_path_ + ": " + os_error_text(errno));
  }
  return {};
}

}  // namespace wm::tools

namespace wm::tools {

std::string ShellState::issue_logged_token(nlohmann::ordered_json record,
                                           const std::string& plugin_id) {
  const std::string token = issue_token(plugin_id);
  // Dropping the 7 characters of "Bearer " turns "Bearer token#1" into "token#1". The record is
  // logged before the token is returned, so its line precedes any use of the token.
  record["issued"] = describe_authorization("Bearer " + token).substr(7);
  log_call(record);
  return token;
}

}  // namespace wm::tools
