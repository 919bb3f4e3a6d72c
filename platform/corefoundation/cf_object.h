#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wm::cf {

// The base of every object behind a CFTypeRef. A CFTypeRef points at this base: objects derive
// from it first and alone, so the base sits at the object's address.
class CF_EXPORT Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();
  virtual CFTypeID type_id() const = 0;

  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the object with its last reference.
  void release() const;
  long retain_count() const { return refs_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<long> refs_{1};
};

inline const Object* object_of(CFTypeRef ref) { return static_cast<const Object*>(ref); }

// A new type id for a type defined outside this library.
CF_EXPORT CFTypeID register_type();

// Owns one reference (the create rule) and releases it once.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T ref) : ref_(ref) {}
  Ref(Ref&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(std::exchange(other.ref_, nullptr));
    return *this;
  }
  ~Ref() { reset(); }
  T get() const { return ref_; }
  T release() { return std::exchange(ref_, nullptr); }
  void reset(T ref = nullptr) {
    if (ref_) CFRelease(ref_);
    ref_ = ref;
  }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  T ref_ = nullptr;
};

// Data that takes over the bytes without copying them; one reference for the caller.
CF_EXPORT CFDataRef make_data(std::vector<UInt8> bytes);

// An error in the OSStatus domain with its description; one reference for the caller.
CF_EXPORT CFErrorRef make_status_error(OSStatus status, std::string description);
// The error's own description text.
CF_EXPORT std::string localized_description(CFErrorRef error);
// The error's domain, code, description and user info on one line.
CF_EXPORT std::string full_description(CFErrorRef error);

// Pushes an autorelease pool for this scope and drains it at the end.
class AutoreleasePool {
 public:
  AutoreleasePool() : token_(objc_autoreleasePoolPush()) {}
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;
  ~AutoreleasePool() { objc_autoreleasePoolPop(token_); }

 private:
  void* token_;
};

// How many pools the calling thread has pushed.
CF_EXPORT std::size_t autorelease_pool_depth();

}  // namespace wm::cf
