#pragma once
// The host's service manager: on Windows the service control manager starts vdiskd.exe as a
// service; everywhere else (and from a console) start-up runs as it is.

namespace vdiskd::service_manager {

// Runs `start` (start-up and serving, which returns only after a configuration error) as a service
// when the service manager started this process, else directly; gives back its exit status.
int run(int (*start)());

// Tells the service manager that the service listens; nothing when it runs without one.
void report_running();

}  // namespace vdiskd::service_manager
