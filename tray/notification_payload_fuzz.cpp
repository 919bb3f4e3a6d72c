// A broker notification's JSON body: any bytes give a title and a body or an error, never a
// crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tray/notification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)wm::tray::NotificationPayload::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
