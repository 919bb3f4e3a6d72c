/*
 * Decides whether a process may use a right by asking polkit, and turns the reply into the
 * platform's authorization codes. AuthorizationCreate passes this process's own ids to
 * authorize_process, which looks up the action name and waits for polkit's answer; with
 * interaction that can include the time the user takes to respond.
 */
#include <polkit/polkit.h>
#include <unistd.h>

#include "platform/authorization/authorization.h"
#include "platform/log/log_line.h"

namespace wm::helper {

std::string action_for_right(const std::string& right) {
  if (right == "com.apple.ServiceManagement.blesshelper") return "com.halvorzarn.ozta.helper.bless";
  return "com.halvorzarn.ozta.helper.admin";
}

int32_t authorize_process(pid_t pid, uint64_t start_time, uid_t uid, const std::string& right,
                          bool interaction) {
  if (uid == 0) return errAuthorizationSuccess;
  g_autoptr(GError) error = nullptr;
  g_autoptr(PolkitAuthority) authority = polkit_authority_get_sync(nullptr, &error);
  if (authority == nullptr) {
    platform::plog("No authority to ask for {}: {}", right, error ? error->message : "unknown");
    return errAuthorizationInteractionNotAllowed;
  }
  // The process as it was when it asked: a later process with its pid is another subject.
  g_autoptr(PolkitSubject) subject =
      polkit_unix_process_new_for_owner(pid, start_time, static_cast<gint>(uid));
  g_autoptr(PolkitAuthorizationResult) result = polkit_authority_check_authorization_sync(
      authority, subject, action_for_right(right).c_str(), nullptr,
      interaction ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION
                  : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE,
      nullptr, &error);
  // Denied stands when polkit answered but neither authorized nor reported a dismissed dialog.
  // Without interaction that includes the case where an authentication would have been needed.
  int32_t status = errAuthorizationDenied;
  if (result == nullptr) {
    platform::plog("Authorization check for {} failed: {}", right,
                   error ? error->message : "unknown");
    // A check that failed to run is kept apart from a refusal: it gives -60007, a plain no gives
    // -60005.
    status = errAuthorizationInteractionNotAllowed;
  } else if (polkit_authorization_result_get_is_authorized(result)) {
    status = errAuthorizationSuccess;
  } else if (polkit_authorization_result_get_dismissed(result)) {
    status = errAuthorizationCanceled;
  }
  return status;
}

int32_t AuthorizationCreate(const std::string& right) {
  return authorize_process(getpid(), 0, geteuid(), right, true);
}

}  // namespace wm::helper
