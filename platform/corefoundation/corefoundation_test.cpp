/*
 * Exercises data, errors, reference counts and autorelease pools through the public C calls and
 * the C++ helpers. The pool tests keep an extra reference to the objects they inspect, so a
 * drained object is still alive and its count can be read.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/corefoundation/cf_object.h"

namespace wm::cf {
namespace {

TEST(CFDataTest, CreateCopiesBytesAndRefusesBadArguments) {
  const UInt8 bytes[] = {1, 2, 3};
  struct Case {
    const UInt8* bytes;
    CFIndex length;
    bool made;
  };
  // Length 0 succeeds with or without a pointer; null with a length of 2 and a negative length are
  // refused.
  for (const Case& c : {Case{bytes, 3, true}, Case{bytes, 0, true}, Case{nullptr, 0, true},
                        Case{nullptr, 2, false}, Case{bytes, -1, false}}) {
    Ref<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, c.bytes, c.length));
    ASSERT_EQ(static_cast<bool>(data), c.made) << c.length;
    if (!data) continue;
    EXPECT_EQ(CFDataGetLength(data.get()), c.length);
    EXPECT_EQ(CFGetTypeID(data.get()), CFDataGetTypeID());
    if (c.length > 0) {
      // A different address shows that the bytes were copied.
      EXPECT_NE(CFDataGetBytePtr(data.get()), bytes);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())), 3),
                std::string("\1\2\3"));
    }
  }
  // Another type where data is expected reads as empty.
  Ref<CFErrorRef> error(make_status_error(-50, "bad"));
  // The cast gets past the compiler, so only the type check at run time stands between an error
  // object and a read as data.
  EXPECT_EQ(CFDataGetLength(reinterpret_cast<CFDataRef>(error.get())), 0);
  EXPECT_EQ(CFDataGetBytePtr(reinterpret_cast<CFDataRef>(error.get())), nullptr);
}

TEST(CFObjectTest, RetainAndReleaseCountReferences) {
  CFDataRef data = CFDataCreate(nullptr, nullptr, 0);
  EXPECT_EQ(CFGetRetainCount(data), 1);
  EXPECT_EQ(CFRetain(data), data);
  EXPECT_EQ(CFGetRetainCount(data), 2);
  CFRelease(data);
  EXPECT_EQ(CFGetRetainCount(data), 1);
  CFRelease(data);
  // Null is ignored, so callers need no check of their own.
  CFRelease(nullptr);
}

TEST(CFErrorTest, DescriptionsCarryDomainCodeAndText) {
  Ref<CFErrorRef> error(make_status_error(-25293, "Refused."));
  EXPECT_EQ(CFErrorGetCode(error.get()), -25293);
  EXPECT_EQ(localized_description(error.get()), "Refused.");
  EXPECT_EQ(full_description(error.get()),
            "Error Domain=NSOSStatusErrorDomain Code=-25293 \"Refused.\" "
            "UserInfo={NSDescription=Refused.}");
}

TEST(AutoreleasePoolTest, PopDrainsThePoolAndEveryPoolInsideIt) {
  CFDataRef outer_object = CFDataCreate(nullptr, nullptr, 0);
  CFDataRef inner_object = CFDataCreate(nullptr, nullptr, 0);
  // The second reference belongs to the test and the first goes to the pool, so a drain takes the
  // count from 2 to 1.
  CFRetain(outer_object);
  CFRetain(inner_object);
  void* outer = objc_autoreleasePoolPush();
  CFAutorelease(outer_object);
  void* inner = objc_autoreleasePoolPush();
  CFAutorelease(inner_object);
  EXPECT_EQ(autorelease_pool_depth(), 2u);
  // Still 2, because autoreleasing only defers the release.
  EXPECT_EQ(CFGetRetainCount(inner_object), 2);
  // Popping the outer pool drains the inner one first.
  objc_autoreleasePoolPop(outer);
  EXPECT_EQ(autorelease_pool_depth(), 0u);
  EXPECT_EQ(CFGetRetainCount(outer_object), 1);
  EXPECT_EQ(CFGetRetainCount(inner_object), 1);
  // A token already popped is ignored.
  objc_autoreleasePoolPop(inner);
  CFRelease(outer_object);
  CFRelease(inner_object);
}

TEST(AutoreleasePoolTest, GuardScopesPoolsPerThread) {
  CFDataRef object = CFDataCreate(nullptr, nullptr, 0);
  // Keeps the object readable after the guard's pool has drained.
  CFRetain(object);
  {
    AutoreleasePool pool;
    CFAutorelease(object);
    // Another thread has pools of its own: its pool drains only what it was given.
    std::thread([&] {
      AutoreleasePool other;
      EXPECT_EQ(autorelease_pool_depth(), 1u);
      CFAutorelease(CFDataCreate(nullptr, nullptr, 0));
    }).join();
    // Still 2: the other thread's drain did not reach this thread's pool.
    EXPECT_EQ(CFGetRetainCount(object), 2);
  }
  EXPECT_EQ(CFGetRetainCount(object), 1);
  CFRelease(object);
  // A pool a thread leaves pushed is drained when it ends.
  CFDataRef left = CFDataCreate(nullptr, nullptr, 0);
  CFRetain(left);
  std::thread([&] {
    // The token is dropped on purpose. Cleanup is left to the destructor of the thread's pool
    // stack, which has run by the time join returns.
    objc_autoreleasePoolPush();
    CFAutorelease(left);
  }).join();
  EXPECT_EQ(CFGetRetainCount(left), 1);
  CFRelease(left);
}

// The warning flag is shared by the whole process and is not reset, so this holds only if nothing
// autoreleased without a pool earlier in the same run.
TEST(AutoreleasePoolTest, WithoutAPoolTheObjectLeaksWithOneWarning) {
  CFDataRef first = CFDataCreate(nullptr, nullptr, 0);
  CFDataRef second = CFDataCreate(nullptr, nullptr, 0);
  testing::internal::CaptureStderr();
  CFAutorelease(first);
  CFAutorelease(second);
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("autoreleased with no pool in place - just leaking"), std::string::npos);
  // The first line feed is also the last character, so two autoreleases produced exactly one line.
  EXPECT_EQ(warnings.find('\n'), warnings.size() - 1) << warnings;
  // Nothing took the references: the test gives them back so the leak checker stays quiet.
  EXPECT_EQ(CFGetRetainCount(first), 1);
  CFRelease(first);
  CFRelease(second);
}

}  // namespace
}  // namespace wm::cf
