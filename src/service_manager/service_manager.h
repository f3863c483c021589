#pragma once
// The host's service manager: on Windows the service control manager starts vdiskd.exe with
// --service and it runs as a service; everywhere else (and from a console) start-up runs as it is.

#include <chrono>
#include <filesystem>
#include <optional>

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

// Tells the service manager that start-up is still under way and may take `wait` more; from then
// on a stop is taken before start-up is done.
void report_starting(std::chrono::milliseconds wait);

// The only folder whose configuration file a service reads: the executable's (a parent folder may
// be anyone's to write, on a data volume). Nothing for a console start, which searches from its
// working folder up.
std::optional<std::filesystem::path> configuration_folder();

}  // namespace vdiskd::service_manager
