/*
 * Maps keychain statuses to fixed message text, which also serves as the description when sec_fail
 * is given only a status.
 */
#include "keychain/sec_status.h"

namespace wm::keychain {

std::string status_text(OSStatus status) {
  switch (status) {
    case errSecItemNotFound:
      return "The specified item could not be found in the keychain.";
    case errSecNoSuchKeychain:
      return "The specified keychain could not be found.";
    case errSecAuthFailed:
      return "The user name or passphrase you entered is not correct.";
    case errSecWrPerm:
      return "Write permissions error.";
    case errSecParam:
      return "One or more parameters passed to a function were not valid.";
    // Both code signing statuses land here, so -67068 reads "Unknown error"; their detail survives
    // only in a SecFailure's own description.
    default:
      return "Unknown error";
  }
}

}  // namespace wm::keychain
