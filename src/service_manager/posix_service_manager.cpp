#include "service_manager/service_manager.h"

namespace vdiskd::service_manager {

// systemd starts the service as any other process (Type=exec): nothing to tell it.
int run(int (*start)()) { return start(); }

void report_running() {}

}  // namespace vdiskd::service_manager
