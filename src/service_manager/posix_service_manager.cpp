#include "service_manager/service_manager.h"

namespace vdiskd::service_manager {

// systemd starts the service as any other process (Type=exec): nothing to tell it, and a restart
// binds at once (SO_REUSEADDR).
int run(int (*start)(), bool) { return start(); }

void report_running() {}

std::chrono::seconds bind_retry_window() { return std::chrono::seconds{0}; }

void report_starting(std::chrono::milliseconds) {}

}  // namespace vdiskd::service_manager
