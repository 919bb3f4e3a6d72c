#pragma once

#include <openssl/err.h>

#include <memory>
#include <string>

// For code that links OpenSSL itself; nothing here adds the dependency to wm_common.
namespace wm {

// Frees an OpenSSL object through its own free function, for std::unique_ptr.
template <class T, void (*F)(T*)>
struct OpensslDeleter {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslDeleter<T, F>>;

// The OpenSSL error queue's first entry, or "unknown error"; the queue is cleared.
inline std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace wm
