/*
 * Keeps key pairs in an SQLite file, with each private scalar sealed by AES-256-GCM under a key
 * from a separate system key file. Adding a pair runs under a lock on the store's folder: it loads
 * or makes the system key, seals the scalar, then inserts a public and a private row in one
 * transaction. Finding a key reads the newest private row for a label but not its sealed scalar;
 * unsealing fetches that later by sequence number. Both reads go through one shared set of
 * read-only connections, guarded by a mutex, while adding opens a writable connection of its own.
 */
#include "keychain/keychain_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "common/unique_fd.h"

namespace wm::keychain {
namespace {

// This and the schema version are written into the file's header when the tables are made, and
// has_schema() turns away a file where either differs. A change to kSchema needs a new version
// number, or old files would be taken for new ones.
constexpr int kApplicationId = 0x574b4359;
constexpr int kSchemaVersion = 1;
constexpr const char* kClassKey = "keys";
// kSecAttrKeyTypeECSECPrimeRandom.
constexpr int kKeyTypeEc = 73;
constexpr int kKeySize = 256;
constexpr std::size_t kSystemKeySize = 32;
// A sealed key is the nonce, the ciphertext and the tag in a row. GCM adds no padding, so a
// 32-byte scalar takes 12 + 32 + 16 = 60 bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kSealTagSize = 16;
constexpr int kBusyTimeoutMs = 5000;

// AUTOINCREMENT keeps a sequence number from being used twice in one file, which the newest-first
// lookup and the item cache rely on. Labels are not unique: a tag may be generated again, and the
// old rows stay. Public rows have no sealed key, hence the one column that may be null.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS keys (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  class TEXT NOT NULL,
  key_class TEXT NOT NULL,
  label TEXT NOT NULL,
  application_label BLOB NOT NULL,
  key_type INTEGER NOT NULL,
  key_size INTEGER NOT NULL,
  access_descriptor TEXT NOT NULL,
  trusted_path TEXT NOT NULL,
  trusted_kind TEXT NOT NULL,
  trusted_identity TEXT NOT NULL,
  public_key BLOB NOT NULL,
  sealed_private_key BLOB);
CREATE INDEX IF NOT EXISTS keys_by_label ON keys (label, key_class);
)";

// Closing a connection with an open transaction rolls it back, which is how add_pair() undoes its
// rows on an early return.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

using CipherCtx = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Cipher = OpensslPtr<EVP_CIPHER, EVP_CIPHER_free>;

// Fetched once: an implicit fetch searches the providers on every call.
const EVP_CIPHER* aes_256_gcm() {
  static const Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

struct Secret {
  Secret() : bytes(kSystemKeySize) {}
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  Bytes bytes;
};

// "/Library/Keychains/SystemKey" gives "/Library/Keychains", "/name" gives "/", and a bare "name"
// gives ".".
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool permission_errno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

tl::unexpected<SecFailure> db_fail(sqlite3* db, const std::string& what) {
  return sec_fail(errSecNoSuchKeychain, what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

SecResult<Db> open_db(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite can hand back a connection even when opening fails. Owning it before the check gets it
  // closed, and keeps it alive long enough for the error text.
  Db db(raw);
  if (rc != SQLITE_OK) return db_fail(db.get(), "cannot open " + path);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// What unsealing a private key reads from the store; nothing in it is secret.
struct SealedItem {
  Bytes sealed, point, application_label;
};

// One read-only connection per store, kept open for the life of the process and shared by its
// threads, one at a time. It is opened again when the path no longer names the file it has open
// (a store removed and made anew), when this caller may no longer read it, and in a child
// process, which must not use its parent's connection.
class OpenStores {
 public:
  template <class F>
  auto with(const std::string& path, F&& use) -> decltype(use(static_cast<sqlite3*>(nullptr))) {
    // Held while `use` runs, so a callback must not come back to this object: the mutex is not
    // recursive and the thread would wait for itself.
    std::lock_guard lock(mu_);
    Db once;
    auto db = connect(path, entries_[path], once);
    if (!db) return tl::unexpected(db.error());
    return use(*db);
  }

  // The item with this sequence number. Items are only ever added, so one read is kept while the
  // file stays as it was: same file, size and modification time.
  template <class F>
  SecResult<SealedItem> sealed_item(const std::string& path, std::int64_t sequence, F&& read) {
    std::lock_guard lock(mu_);
    Entry& entry = entries_[path];
    Db once;
    auto db = connect(path, entry, once);
    if (!db) return tl::unexpected(db.error());
    // A connection for this call only may belong to another file than the one the path names now,
    // so its item is not cached.
    if (once) return read(*db);
    if (auto it = entry.items.find(sequence); it != entry.items.end()) return it->second;
    auto item = read(*db);
    if (item) entry.items.emplace(sequence, *item);
    return item;
  }

 private:
  struct Entry {
    Db db;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;
    off_t size = 0;
    timespec mtime{};
    std::map<std::int64_t, SealedItem> items;
  };

  static bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }

  // The entry's connection, opened again when needed. `once` holds a connection that serves
  // this call only, when the file it opened is not surely the one the path names.
  SecResult<sqlite3*> connect(const std::string& path, Entry& entry, Db& once) {
    struct stat st {};
    // The connection is kept only if this process opened it, the path still names the same device
    // and inode, and the caller may still read the file. The last test matters because an open
    // descriptor goes on working after the process has given up its rights.
    if (entry.db && entry.pid == getpid() && lstat(path.c_str(), &st) == 0 &&
        st.st_dev == entry.dev && st.st_ino == entry.ino && access(path.c_str(), R_OK) == 0) {
      if (st.st_size != entry.size || !same_time(st.st_mtim, entry.mtime)) {
        entry.items.clear();
        entry.size = st.st_size;
        entry.mtime = st.st_mtim;
      }
      return entry.db.get();
    }
    // A parent's connection is left alone: closing it here could drop the parent's locks.
    if (entry.db && entry.pid != getpid()) (void)entry.db.release();
    entry = Entry{};
    struct stat before {
    }, after{};
    const bool known = lstat(path.c_str(), &before) == 0;
    auto db = open_db(path, SQLITE_OPEN_READONLY);
    if (!db) return tl::unexpected(db.error());
    // Opening goes by name, so the file could be replaced between the first lstat and the open.
    // Equal device and inode on both sides tie the connection to that file. Otherwise it serves
    // this call alone and the entry stays empty, so the next call tries again.
    if (!known || lstat(path.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino) {
      once = std::move(*db);
      return once.get();
    }
    entry.db = std::move(*db);
    entry.dev = before.st_dev;
    entry.ino = before.st_ino;
    entry.pid = getpid();
    // Taken from before the open: a write since then shows as a difference on the next call and
    // clears the cached items instead of going unseen.
    entry.size = before.st_size;
    entry.mtime = before.st_mtim;
    return entry.db.get();
  }

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

OpenStores& open_stores() {
  // Never destroyed: a caller's thread may still read while the process exits.
  static auto* stores = new OpenStores;
  return *stores;
}

SecResult<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return db_fail(db, "bad query");
  return Stmt(raw);
}

// SQLite reads the file's header at the first query rather than at opening, so a file that is no
// database is found out here and not in open_db().
SecResult<int> pragma_int(sqlite3* db, const char* sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return tl::unexpected(stmt.error());
  int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_ROW) return db_fail(db, "not a keychain");
  return sqlite3_column_int(stmt->get(), 0);
}

// Whether the file holds our schema; an empty file (a store just being made) holds nothing.
SecResult<bool> has_schema(sqlite3* db) {
  auto id = pragma_int(db, "PRAGMA application_id");
  auto version = pragma_int(db, "PRAGMA user_version");
  if (!id || !version) return sec_fail(errSecNoSuchKeychain, "not a keychain");
  // Zero is SQLite's default for both numbers. Only the pair counts as empty: an id of 0 with
  // version 1 is refused below.
  if (*id == 0 && *version == 0) return false;
  if (*id != kApplicationId || *version != kSchemaVersion) {
    return sec_fail(errSecNoSuchKeychain, "not a keychain of this version");
  }
  return true;
}

Bytes column_blob(sqlite3_stmt* stmt, int column) {
  auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
  return Bytes(data, data + sqlite3_column_bytes(stmt, column));
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

SecResult<void> read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sec_fail(errSecAuthFailed, "short system key");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

SecResult<void> load_system_key(const std::string& path, Secret& key) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return sec_fail(permission_errno(errno) ? errSecAuthFailed : errSecItemNotFound,
                    "cannot read the system key: " + os_error_text(errno));
  }
  struct stat st {};
  // The checks are made on the open descriptor, so they concern the very file that is read next.
  // The size must be exact: 31 or 33 bytes count as damaged.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kSystemKeySize)) {
    return sec_fail(errSecAuthFailed, "the system key is damaged");
  }
  return read_exact(fd.get(), key.bytes.data(), key.bytes.size());
}

// Called under the writers' lock. The key appears under its name only once it is complete.
SecResult<void> load_or_create_system_key(const std::string& path, Secret& key) {
  // An existing key is loaded or reported as bad, but not replaced: the private keys already
  // sealed in the store open only with it.
  if (access(path.c_str(), F_OK) == 0) return load_system_key(path, key);
  if (RAND_priv_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return sec_fail(errSecParam, "no random bytes: " + openssl_error());
  }
  std::string temp = path + ".new";
  // A run that broke off may have left this name behind, and O_EXCL would then fail each time. No
  // other writer is using it, since the caller holds the lock.
  unlink(temp.c_str());
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
  if (!fd) {
    return sec_fail(permission_errno(errno) ? errSecWrPerm : errSecNoSuchKeychain,
                    "cannot make the system key: " + os_error_text(errno));
  }
  bool written = fchown(fd.get(), 0, 0) == 0 &&
                 write(fd.get(), key.bytes.data(), key.bytes.size()) ==
                     static_cast<ssize_t>(key.bytes.size()) &&
                 fsync(fd.get()) == 0;
  fd.reset();
  // link() fails if the name already exists, where rename() would replace the file. The fsync
  // before it puts the content on disk ahead of the name.
  if (!written || link(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(temp.c_str());
    return sec_fail(errSecNoSuchKeychain, "cannot make the system key: " + os_error_text(e));
  }
  unlink(temp.c_str());
  return {};
}

SecResult<Bytes> seal(const Secret& key, std::span<const std::uint8_t> plaintext,
                      std::span<const std::uint8_t> aad) {
  Bytes out(kNonceSize + plaintext.size() + kSealTagSize);
  // The nonce must differ for each sealing under the same key, since GCM loses its protection when
  // one repeats. It is stored in front for unsealing.
  if (RAND_bytes(out.data(), kNonceSize) != 1) return sec_fail(errSecParam, openssl_error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.bytes.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagSize,
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    return sec_fail(errSecParam, "cannot seal the private key: " + openssl_error());
  }
  return out;
}

SecResult<void> unseal_into(const Secret& key, std::span<const std::uint8_t> sealed,
                            std::span<const std::uint8_t> aad, Bytes& out) {
  // The caller sizes `out` to the plaintext it expects; for 32 bytes only a sealed length of 60
  // passes. This also guarantees that the nonce and the tag taken below are really there.
  if (sealed.size() != kNonceSize + out.size() + kSealTagSize) {
    return sec_fail(errSecAuthFailed, "the sealed private key is damaged");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto tag = sealed.last(kSealTagSize);
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.bytes.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonceSize,
                        static_cast<int>(out.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagSize,
                          const_cast<std::uint8_t*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    // `out` can already hold decrypted bytes before the final call checks the tag, so a failure
    // wipes them. Clearing the error queue keeps a later openssl_error() from reporting this
    // failure.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return sec_fail(errSecAuthFailed, "the sealed private key does not open with the system key");
  }
  return {};
}

// The hash of the public point names the pair: both rows carry it, and it is the data
// authenticated along with the sealed scalar.
Bytes sha1(std::span<const std::uint8_t> data) {
  Bytes digest(20);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return digest;
}

SecResult<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return db_fail(db, "cannot write the keychain");
  }
  return {};
}

}  // namespace

SecResult<void> KeychainStore::check_openable() const {
  struct stat st {};
  // lstat sees a symbolic link as itself, so a link is not a regular file and is refused. A
  // missing store counts as openable because add_pair() makes it.
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return sec_fail(errSecNoSuchKeychain);
    return {};
  }
  if (errno == ENOENT) return {};
  return sec_fail(permission_errno(errno) ? errSecAuthFailed : errSecNoSuchKeychain);
}

SecResult<StoredKey> KeychainStore::add_pair(const std::string& tag, EVP_PKEY* key,
                                             const std::string& access_descriptor,
                                             const TrustedApplication& application) const {
  if (geteuid() != 0) return sec_fail(errSecWrPerm);
  auto point = public_point(key);
  auto scalar = private_scalar(key);
  if (!point || !scalar) return sec_fail(errSecParam, "not a P-256 key pair");
  // The sequence stays 0 until the rows are inserted.
  StoredKey item{0, tag + "private", *point, sha1(*point), access_descriptor, application};

  std::string folder = folder_of(path_);
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return sec_fail(permission_errno(errno) ? errSecWrPerm : errSecNoSuchKeychain,
                    "cannot make " + folder + ": " + os_error_text(errno));
  }
  // The folder is locked because the store and the system key may not exist yet, and one lock
  // covers the making of both. It goes when the descriptor closes, on whichever return.
  UniqueFd lock(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) return sec_fail(errSecNoSuchKeychain, "cannot open " + folder);
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return sec_fail(errSecNoSuchKeychain, "cannot lock " + folder);
  }

  Secret system_key;
  if (auto ok = load_or_create_system_key(system_key_path_, system_key); !ok) {
    return tl::unexpected(ok.error());
  }
  auto sealed = seal(system_key, *scalar, item.application_label);
  OPENSSL_cleanse(scalar->data(), scalar->size());
  if (!sealed) return tl::unexpected(sealed.error());

  // Made here so it is root's and 0600 from the start; SQLite gives its journal the same mode.
  UniqueFd created(open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (created && fchown(created.get(), 0, 0) != 0) {
    return sec_fail(errSecWrPerm, "cannot own " + path_ + ": " + os_error_text(errno));
  }
  if (!created && errno != EEXIST) {
    return sec_fail(permission_errno(errno) ? errSecWrPerm : errSecNoSuchKeychain,
                    "cannot make " + path_ + ": " + os_error_text(errno));
  }
  // Closed before SQLite opens the file: a process loses its POSIX locks on a file when it closes
  // any descriptor for it, which would silently drop SQLite's.
  created.reset();

  auto db = open_db(path_, SQLITE_OPEN_READWRITE);
  if (!db) return tl::unexpected(db.error());
  sqlite3* d = db->get();
  // Takes the write lock at once, so the schema test and the writes that depend on it see the same
  // state.
  if (auto ok = exec(d, "BEGIN IMMEDIATE"); !ok) return tl::unexpected(ok.error());
  auto schema = has_schema(d);
  if (!schema) return tl::unexpected(schema.error());
  if (!*schema) {
    std::string init = std::string(kSchema) +
                       "PRAGMA application_id = " + std::to_string(kApplicationId) +
                       "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    if (auto ok = exec(d, init.c_str()); !ok) return tl::unexpected(ok.error());
  }
  auto insert = prepare(d,
                        "INSERT INTO keys (class, key_class, label, application_label, key_type, "
                        "key_size, access_descriptor, trusted_path, trusted_kind, "
                        "trusted_identity, public_key, sealed_private_key) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!insert) return tl::unexpected(insert.error());
  std::string kind = kind_name(application.kind);
  // The private row goes last, so item.sequence ends as its number: in a new store the rows get 1
  // and 2, and the item keeps 2.
  for (bool is_private : {false, true}) {
    sqlite3_stmt* s = insert->get();
    std::string label = tag + (is_private ? "private" : "public");
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, kClassKey, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, is_private ? "private" : "public", -1, SQLITE_STATIC);
    // The label dies at the end of each pass, so SQLite copies it; the values bound as static
    // outlive the last step.
    sqlite3_bind_text(s, 3, label.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 4, item.application_label.data(),
                      static_cast<int>(item.application_label.size()), SQLITE_STATIC);
    sqlite3_bind_int(s, 5, kKeyTypeEc);
    sqlite3_bind_int(s, 6, kKeySize);
    sqlite3_bind_text(s, 7, access_descriptor.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 8, application.path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 9, kind.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 10, application.identity.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(s, 11, point->data(), static_cast<int>(point->size()), SQLITE_STATIC);
    if (is_private) {
      sqlite3_bind_blob(s, 12, sealed->data(), static_cast<int>(sealed->size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(s, 12);
    }
    if (sqlite3_step(s) != SQLITE_DONE) return db_fail(d, "cannot add the key");
    item.sequence = sqlite3_last_insert_rowid(d);
  }
  if (auto ok = exec(d, "COMMIT"); !ok) return tl::unexpected(ok.error());
  return item;
}

SecResult<StoredKey> KeychainStore::find_private_key(const std::string& label) const {
  struct stat st {};
  // A store that is missing, or that this caller may not read, holds nothing for it.
  if (stat(path_.c_str(), &st) != 0 || access(path_.c_str(), R_OK) != 0) {
    return sec_fail(errSecItemNotFound);
  }
  return open_stores().with(path_, [&](sqlite3* db) -> SecResult<StoredKey> {
    auto schema = has_schema(db);
    if (!schema) return tl::unexpected(schema.error());
    // The file exists before its first transaction commits, so a reader may meet it empty. That
    // counts as a key not found, not as a damaged store.
    if (!*schema) return sec_fail(errSecItemNotFound);
    auto query = prepare(db,
                         "SELECT sequence, public_key, application_label, access_descriptor, "
                         "trusted_path, trusted_kind, trusted_identity FROM keys "
                         "WHERE class = ?1 AND key_class = 'private' AND key_type = ?2 "
                         "AND label = ?3 ORDER BY sequence DESC LIMIT 1");
    if (!query) return tl::unexpected(query.error());
    sqlite3_stmt* s = query->get();
    sqlite3_bind_text(s, 1, kClassKey, -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 2, kKeyTypeEc);
    sqlite3_bind_text(s, 3, label.c_str(), -1, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return sec_fail(errSecItemNotFound);
    if (rc != SQLITE_ROW) return db_fail(db, "cannot read the keychain");
    auto kind = kind_from_name(column_text(s, 5));
    if (!kind) return tl::unexpected(kind.error());
    StoredKey item;
    item.sequence = sqlite3_column_int64(s, 0);
    item.label = label;
    item.public_point = column_blob(s, 1);
    item.application_label = column_blob(s, 2);
    item.access_descriptor = column_text(s, 3);
    item.application = TrustedApplication{column_text(s, 4), *kind, column_text(s, 6)};
    return item;
  });
}

SecResult<EvpKey> KeychainStore::unseal(const StoredKey& item) const {
  auto read =
      open_stores().sealed_item(path_, item.sequence, [&](sqlite3* db) -> SecResult<SealedItem> {
        auto query = prepare(db,
                             "SELECT sealed_private_key, public_key, application_label FROM keys "
                             "WHERE sequence = ?1 AND key_class = 'private'");
        if (!query) return tl::unexpected(query.error());
        sqlite3_stmt* s = query->get();
        sqlite3_bind_int64(s, 1, item.sequence);
        if (sqlite3_step(s) != SQLITE_ROW) return sec_fail(errSecItemNotFound);
        return SealedItem{column_blob(s, 0), column_blob(s, 1), column_blob(s, 2)};
      });
  if (!read) return tl::unexpected(read.error());
  const Bytes& sealed = read->sealed;
  const Bytes& point = read->point;
  const Bytes& app_label = read->application_label;
  // A store that was removed and made anew can give the same sequence number to another key.
  // Comparing the public points keeps that key from being used in place of the one asked for.
  if (point != item.public_point) return sec_fail(errSecItemNotFound);
  // Read from its file on each call and wiped when this object goes out of scope; the cache holds
  // only the sealed form of a private key.
  Secret system_key;
  if (auto ok = load_system_key(system_key_path_, system_key); !ok) {
    return tl::unexpected(ok.error());
  }
  Bytes scalar(kScalarSize);
  if (auto ok = unseal_into(system_key, sealed, app_label, scalar); !ok) {
    return tl::unexpected(ok.error());
  }
  auto key = private_key_from(scalar, point);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!key) return sec_fail(errSecAuthFailed, key.error().message());
  return std::move(*key);
}

}  // namespace wm::keychain
