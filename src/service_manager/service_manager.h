#pragma once
// The host's service manager: on Windows the service control manager starts vdiskd.exe with
// --service and it runs as a service; everywhere else (and from a console) start-up runs as it is.

#include <chrono>

namespace vdiskd::service_manager {

// Runs `start` (start-up and serving, which returns only after a configuration error) as a service
// when `service` says the service control manager started this process (vdiskd.exe --service),
// else directly; gives back its exit status.
int run(int (*start)(), bool service);

// Tells the service manager that the service listens; nothing when it runs without one.
void report_running();

// How long start-up keeps trying a listening address that is in use: a service restarted while
// connections of the stopped process still hold the port waits for them; a console start does not.
std::chrono::seconds bind_retry_window();

// Tells the service manager that start-up is still under way and may take `wait` more.
void report_starting(std::chrono::milliseconds wait);

}  // namespace vdiskd::service_manager
