#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <tl/expected.hpp>

namespace wm::keychain {

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecWrPerm = -61;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecNoSuchKeychain = -25294;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;

// The framework's message for a status, or "Unknown error".
std::string status_text(OSStatus status);

// A failed keychain or key operation: its status and what went wrong.
struct SecFailure {
  OSStatus status;
  std::string description;
};
template <class T = void>
using SecResult = tl::expected<T, SecFailure>;

inline tl::unexpected<SecFailure> sec_fail(OSStatus status, std::string description) {
  return tl::unexpected(SecFailure{status, std::move(description)});
}
// A failure whose description is the status's own message.
inline tl::unexpected<SecFailure> sec_fail(OSStatus status) {
  return sec_fail(status, status_text(status));
}

}  // namespace wm::keychain
