#include "network-manager/route/route_table.h"

#include "common/unique_fd.h"

namespace wm::nm {

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace wm::nm
