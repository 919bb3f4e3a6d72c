/*
 * Gives two programs common compile-time values: file locations, a port range, request names,
 * reply texts and code-signing requirements. Nothing here runs; the one macro only joins a shared
 * tail onto the requirement strings and is undefined again before the namespace ends. Since both
 * programs compile the values in, a change reaches each of them only when it is rebuilt.
 */
#pragma once

#include <cstdint>

// Constants shared by the daemon and the helper app: one definition for both programs.
namespace wm::helper {

inline constexpr const char* HELPER_LABEL = "com.halvorzarn.ozta.helper";
inline constexpr const char* HELPER_FILE_PATH =
    "/Library/PrivilegedHelperTools/com.halvorzarn.ozta.helper";
inline constexpr const char* DAEMON_BINARY_PATH = HELPER_FILE_PATH;
inline constexpr const char* DAEMON_PLIST_PATH =
    "/Library/LaunchDaemons/com.halvorzarn.ozta.helper.plist";
inline constexpr const char* HOST = "127.0.0.1";
// Counting both ends, 8296 to 8395 is 100 ports.
inline constexpr int32_t ovpnMgmtPortMin = 8296;
inline constexpr int32_t ovpnMgmtPortMax = 8395;
inline constexpr const char* HELPER_OUTPUT_LOGS_PATH =
    "/var/log/Wendmere Client/OZTA/OztaHelperOutLog.txt";
inline constexpr const char* HELPER_OUTPUT_LOGS_OLD_PATH =
    "/var/log/Wendmere Client/OZTA/OztaHelperOutLog.old.txt";
inline constexpr const char* HELPER_ERROR_LOGS_PATH =
    "/var/log/Wendmere Client/OZTA/OztaHelperErrLog.txt";
inline constexpr const char* HELPER_ERROR_LOGS_OLD_PATH =
    "/var/log/Wendmere Client/OZTA/OztaHelperErrLog.old.txt";
inline constexpr const char* FIX_DNS_SCRIPT_PATH =
    "/Applications/Zarn Client/Zarn Client.app/Contents/Resources/openvpn/fix-dns.sh";
// The relative paths start inside an application bundle and have no leading slash, so the bundle's
// path and a slash must go in front; used alone they would resolve against the working directory.
inline constexpr const char* CLIENT_DOWN_RELATIVE_PATH = "Contents/Resources/openvpn/client.down";
inline constexpr const char* OVPN_RELATIVE_RESOURCES_PATH = "Contents/Resources/openvpn";
inline constexpr const char* OVPN_RELATIVE_PATH = "Contents/Resources/openvpn/ozta-openvpn";
inline constexpr const char* OPENSSL_RELATIVE_PATH = "Contents/Resources/openvpn/openssl";
inline constexpr const char* OPENSSL_CONFIG_RELATIVE_PATH =
    "Contents/Resources/openvpn/openssl.cnf";
inline constexpr int MAX_KILL_ATTEMPTS = 3;
inline constexpr int64_t XPC_SEC_CODE_VALIDATION_FAILED_EXIT_CODE = -1;
// In bytes, 128 * 1024. The vetting compares a line with its outer blanks removed: 131072 bytes
// pass, 131073 are refused.
inline constexpr int OVPN_CONFIG_LINE_SIZE_LIMIT = 131072;

inline constexpr const char* START_REQUEST_STRING = "start";
inline constexpr const char* TERMINATE_REQUEST_STRING = "terminate";
inline constexpr const char* KILL_REQUEST_STRING = "kill";
inline constexpr const char* VERSION_REQUEST_STRING = "version";
inline constexpr const char* UNINSTALL_REQUEST_STRING = "uninstall";
inline constexpr const char* RESTORE_DNS_REQUEST_STRING = "restore_dns";
inline constexpr const char* FIX_DNS_REQUEST_STRING = "fix_dns";

inline constexpr const char* XPC_SEC_CODE_VALIDATION_FAILED_RESPONSE_STRING =
    "sec code validation failed";
inline constexpr const char* FAILED_INSTALL_MSG = "Helper failed to install.";
inline constexpr const char* FAILED_KILL_OPENVPN_MSG = "Kill failed.";
inline constexpr const char* FAILED_FIX_DNS_MSG = "Fix DNS failed.";
inline constexpr const char* SUCCESS_KILL_OPENVPN_MSG = "Kill success.";
inline constexpr const char* SUCCESS_FIX_DNS_MSG = "Fix DNS success.";

// The clauses after the identifier, shared by the three requirements.
#define WM_MAKER_REQUIREMENT_CLAUSES                                    \
  " and anchor apple generic and "                                      \
  "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and "     \
  "certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and " \
  "certificate leaf[subject.OU] = \"Q7RM2T4XZ9\""
// The clauses begin with " and ", so the identifier needs no trailing blank, and every clause must
// hold. The "exists" remarks sit inside the literals and so reach the requirement parser.
inline constexpr const char* XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING =
    "identifier \"com.zarn.ozta.helper-app\"" WM_MAKER_REQUIREMENT_CLAUSES;
inline constexpr const char* OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING =
    "identifier \"ozta-openvpn\"" WM_MAKER_REQUIREMENT_CLAUSES;
// The requirement language accepts a word of plain letters without quotes; the hyphens in the
// other two identifiers make quotes necessary there.
inline constexpr const char* OPENSSL_BINARY_SIGNING_REQUIREMENTS_STRING =
    "identifier openssl" WM_MAKER_REQUIREMENT_CLAUSES;
#undef WM_MAKER_REQUIREMENT_CLAUSES

// The daemon's version as the version request answers it.
inline constexpr int64_t DAEMON_VERSION[3] = {1, 0, 0};

}  // namespace wm::helper
