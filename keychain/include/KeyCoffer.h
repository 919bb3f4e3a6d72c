/* The keychain library's C interface: a P-256 key pair in the System keychain, found again by
 * its tag, and ECIES with it. Returned objects are autoreleased; NULL means failure. */
#ifndef WM_KEY_COFFER_H
#define WM_KEY_COFFER_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WmSecKey* SecKeyRef;

SecKeyRef generateKeyInKeychain(const char* keyTag);
SecKeyRef getKeychainKey(const char* keyTag);
CFDataRef encryptData(CFDataRef data, SecKeyRef key);
CFDataRef decryptData(CFDataRef encryptedData, SecKeyRef key);
bool isSecureEnclaveAvailable(void);

#ifdef __cplusplus
}
#endif

#endif /* WM_KEY_COFFER_H */
