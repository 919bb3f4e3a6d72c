/*
 * Implements the C calls for data and errors on top of a reference-counted C++ base. Create and
 * make functions return an object holding one reference; CFRetain and CFRelease adjust that count
 * through the base, and the last release deletes the object. Type ids come from a virtual call,
 * which lets the data accessors turn away other objects.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

#include "platform/corefoundation/cf_object.h"

// The bytes are set at construction and not changed here afterwards, so a pointer to them holds
// for the object's lifetime.
struct WmCFData final : wm::cf::Object {
  explicit WmCFData(std::vector<UInt8> b) : bytes(std::move(b)) {}
  CFTypeID type_id() const override { return CFDataGetTypeID(); }
  std::vector<UInt8> bytes;
};

struct WmCFError final : wm::cf::Object {
  WmCFError(std::string d, CFIndex c, std::string text)
      : domain(std::move(d)), code(c), description(std::move(text)) {}
  CFTypeID type_id() const override { return CFErrorGetTypeID(); }
  std::string domain;
  CFIndex code;
  std::string description;
};

namespace wm::cf {
namespace {

// Ids start at 1 because CFGetTypeID answers 0 for null. Types registered at run time continue
// from 3.
enum : CFTypeID { kDataTypeId = 1, kErrorTypeId, kFirstFreeTypeId };
std::atomic<CFTypeID> next_type_id{kFirstFreeTypeId};

// Null and objects of another type both become null, which the accessors report as length 0 and no
// bytes.
const WmCFData* as_data(CFDataRef data) {
  return data && object_of(data)->type_id() == kDataTypeId ? data : nullptr;
}

}  // namespace

Object::~Object() = default;

void Object::release() const {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // Acquire-release ordering makes other threads' earlier writes visible before the delete.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CFTypeID register_type() { return next_type_id.fetch_add(1); }

CFDataRef make_data(std::vector<UInt8> bytes) { return new WmCFData(std::move(bytes)); }

CFErrorRef make_status_error(OSStatus status, std::string description) {
  return new WmCFError("NSOSStatusErrorDomain", status, std::move(description));
}

std::string localized_description(CFErrorRef error) { return error ? error->description : ""; }

std::string full_description(CFErrorRef error) {
  if (!error) return "";
  return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \"" +
         error->description + "\" UserInfo={NSDescription=" + error->description + "}";
}

}  // namespace wm::cf

using wm::cf::object_of;

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf) object_of(cf)->retain();
  return cf;
}

// The platform crashes on a null reference; here it is ignored.
void CFRelease(CFTypeRef cf) {
  if (cf) object_of(cf)->release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return cf ? object_of(cf)->retain_count() : 0; }

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf ? object_of(cf)->type_id() : 0; }

CFTypeID CFDataGetTypeID(void) { return wm::cf::kDataTypeId; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  // Null bytes are fine with length 0, since the range copied below is then empty.
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  return wm::cf::make_data(std::vector<UInt8>(bytes, bytes + length));
}

CFIndex CFDataGetLength(CFDataRef data) {
  auto* d = wm::cf::as_data(data);
  return d ? static_cast<CFIndex>(d->bytes.size()) : 0;
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  auto* d = wm::cf::as_data(data);
  return d ? d->bytes.data() : nullptr;
}

CFTypeID CFErrorGetTypeID(void) { return wm::cf::kErrorTypeId; }

CFIndex CFErrorGetCode(CFErrorRef error) { return error ? error->code : 0; }
