/* The CoreFoundation stand-in: reference-counted objects, data and errors under the platform's
 * C names and signatures, and the autorelease pool calls. C callers include it unchanged. */
#ifndef WM_COREFOUNDATION_H
#define WM_COREFOUNDATION_H

#include <stdbool.h>

#define CF_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned char UInt8;
typedef int OSStatus;

typedef const void* CFTypeRef;
typedef const struct WmCFAllocator* CFAllocatorRef;
typedef const struct WmCFData* CFDataRef;
typedef struct WmCFError* CFErrorRef;

/* The default allocator is the null reference, as on the platform. */
CF_EXPORT extern const CFAllocatorRef kCFAllocatorDefault;

CF_EXPORT CFTypeRef CFRetain(CFTypeRef cf);
CF_EXPORT void CFRelease(CFTypeRef cf);
/* Hands one reference to the innermost autorelease pool of the calling thread. */
CF_EXPORT CFTypeRef CFAutorelease(CFTypeRef cf);
CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);
CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);

CF_EXPORT CFTypeID CFDataGetTypeID(void);
CF_EXPORT CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CF_EXPORT CFIndex CFDataGetLength(CFDataRef data);
CF_EXPORT const UInt8* CFDataGetBytePtr(CFDataRef data);

CF_EXPORT CFTypeID CFErrorGetTypeID(void);
CF_EXPORT CFIndex CFErrorGetCode(CFErrorRef error);

/* What an autorelease pool block compiles to: push returns the pool's token, pop drains that
 * pool and every pool pushed after it. */
CF_EXPORT void* objc_autoreleasePoolPush(void);
CF_EXPORT void objc_autoreleasePoolPop(void* pool);

#ifdef __cplusplus
}
#endif

#endif /* WM_COREFOUNDATION_H */
