#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace wm {

// What kind of failure an error is, so that decisions never match its text. Errors made without
// a kind are kOther; a context text keeps the kind of the error it wraps.
enum class ErrorKind {
  kOther,
  kNotFound,
  kAlreadyExists,
  kInvalidArgument,
  kPermissionDenied,
  kUnauthenticated,
  kUnavailable,
  kDeadlineExceeded,
  kCancelled,
  kNotOwned,
};

// An error with its chain of context texts, outermost first. Its display is the outermost text,
// which is what log lines and replies show; the chain keeps the causes for whoever wants them.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // Wraps this error in an outer context text, which becomes its display.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // Every text of the chain, outermost first, joined by ": ".
  std::string full() const {
    std::string out;
    for (const auto& part : chain_) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    return out;
  }

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::vector<std::string> chain_;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected(Error(std::move(message), kind));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected(std::move(error)); }

// Adds a context text to a failed result and passes a successful one through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (result) return result;
  return tl::unexpected(std::move(result.error()).context(std::move(outer)));
}

}  // namespace wm
