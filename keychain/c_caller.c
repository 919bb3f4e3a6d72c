/* A C caller of the library, written against its C interface alone: it makes a key, finds it
 * again, encrypts and decrypts, and prints what it got. */
#include <KeyCoffer.h>
#include <stdio.h>

int main(int argc, char** argv) {
  const char* tag = argc > 1 ? argv[1] : "c-caller";
  void* pool = objc_autoreleasePoolPush();
  int status = 0;
  if (isSecureEnclaveAvailable()) status = 10;
  SecKeyRef made = generateKeyInKeychain(tag);
  SecKeyRef key = getKeychainKey(tag);
  if (!status && (!made || !key)) status = 11;
  if (!status) {
    const char text[] = "from C";
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, (const UInt8*)text, sizeof text - 1);
    CFDataRef sealed = encryptData(data, made);
    CFRelease(data);
    CFDataRef opened = sealed ? decryptData(sealed, key) : NULL;
    if (!sealed) {
      status = 12;
    } else if (opened) {
      printf("decrypted: %.*s\n", (int)CFDataGetLength(opened),
             (const char*)CFDataGetBytePtr(opened));
    } else {
      printf("refused\n");
    }
  }
  objc_autoreleasePoolPop(pool);
  return status;
}
