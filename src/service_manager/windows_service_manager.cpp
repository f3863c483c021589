#include "service_manager/service_manager.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace vdiskd::service_manager {

namespace {

// A service of its own process answers to the name it was registered with; this one is unused.
wchar_t service_name[] = L"vdiskd";
int (*service_start)() = nullptr;
SERVICE_STATUS_HANDLE status_handle = nullptr;
int service_exit_status = 0;
std::atomic<bool> stop_requested{false};
HANDLE stop_event = nullptr;

void report(DWORD state, int exit_status = 0) {
  if (!status_handle) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (exit_status != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
  }
  // Start-up reads the configuration and binds, and a stop takes no time: neither waits long.
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) status.dwWaitHint = 30000;
  ::SetServiceStatus(status_handle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The request is answered first; the stopper then says stopped, and the dispatcher hands
      // back to run(), which ends the process. Ending it here would leave the request unanswered.
      report(SERVICE_STOP_PENDING);
      stop_requested = true;
      ::SetEvent(stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// A service starts in the system folder. Its configuration folder is the executable's, so that
// vdiskd.toml beside vdiskd.exe is found by the usual search.
void enter_executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return;  // no longer path exists
    path.resize(path.size() * 2);
  }
  std::error_code ignored;
  std::filesystem::current_path(std::filesystem::path(path).parent_path(), ignored);
}

void WINAPI service_main(DWORD, LPWSTR*) {
  status_handle = ::RegisterServiceCtrlHandlerExW(service_name, control, nullptr);
  if (!status_handle) return;
  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop_event) {
    report(SERVICE_STOPPED, static_cast<int>(::GetLastError()));
    return;
  }
  std::thread([] {
    ::WaitForSingleObject(stop_event, INFINITE);
    report(SERVICE_STOPPED);
  }).detach();
  report(SERVICE_START_PENDING);
  enter_executable_folder();
  // Back here only after a configuration error; a fatal stop ends the process inside, which the
  // service control manager reports as a service that ended unexpectedly.
  service_exit_status = service_start();
  report(SERVICE_STOPPED, service_exit_status);
}

}  // namespace

int run(int (*start)()) {
  service_start = start;
  SERVICE_TABLE_ENTRYW table[] = {{service_name, service_main}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) {
    // The service has no shutdown path of its own: a stop ends the process the way Ctrl+C ends
    // it on a console, open connections and all.
    if (stop_requested) ::ExitProcess(STATUS_CONTROL_C_EXIT);
    return service_exit_status;
  }
  // Not started by the service control manager (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT): a
  // console start, exactly as without this.
  return start();
}

void report_running() { report(SERVICE_RUNNING); }

}  // namespace vdiskd::service_manager
