#include "service_manager/service_manager.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "log/event_log.h"
#include "log/launch_block.h"
#include "log/logger.h"
#include "log/sink.h"

namespace vdiskd::service_manager {

namespace {

// A service of its own process answers to the name it was registered with; this one is unused.
wchar_t service_name[] = L"vdiskd";
int (*service_start)() = nullptr;
SERVICE_STATUS_HANDLE status_handle = nullptr;
int service_exit_status = 0;
std::atomic<bool> stop_requested{false};
std::atomic<DWORD> check_point{0};
HANDLE stop_event = nullptr;
bool started_without_console = false;  // run as a service would be, without --service

// Whether a stop is taken while start-up is still under way: from the first wait for a port on,
// so that `sc stop` ends a service that waits for its port rather than being refused for two
// minutes.
std::atomic<bool> stoppable_while_starting{false};

void report(DWORD state, int exit_status = 0, DWORD wait_hint = 30000) {
  if (!status_handle) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  const bool stoppable = state == SERVICE_RUNNING || (state == SERVICE_START_PENDING && stoppable_while_starting);
  status.dwControlsAccepted = stoppable ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (exit_status != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
  }
  // Start-up reads the configuration and binds, and a stop takes no time: neither waits long
  // (a bind that waits for its port says so as it goes, report_starting).
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    status.dwWaitHint = wait_hint;
    status.dwCheckPoint = ++check_point;
  }
  ::SetServiceStatus(status_handle, &status);
}

// A fatal stop as a service: stopped with the exit status as the service's own code, reported
// before the process ends. A stop so reported is no crash: the failure actions (sc.exe failure)
// restart only a process that ends without it.
void report_fatal_stop(int exit_status) { report(SERVICE_STOPPED, exit_status); }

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

std::filesystem::path executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return {};  // no longer path exists
    path.resize(path.size() * 2);
  }
}

// A service starts in the system folder; its folder is the executable's, where its configuration
// is (configuration_folder) and from where relative paths of the log file go.
void enter_executable_folder() {
  const std::filesystem::path path = executable_path();
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::current_path(path.parent_path(), ignored);
}

// A service has no console: its log goes to the Event Log.
void log_to_event_log() {
  if (auto sink = log::event_log_sink()) log::add_sink(std::move(sink));
  log::set_console(false);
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
  log_to_event_log();
  log::on_fatal_stop(report_fatal_stop);
  enter_executable_folder();
  // Back here only after a configuration error; a fatal stop reports itself and ends the process
  // inside.
  service_exit_status = service_start();
  report(SERVICE_STOPPED, service_exit_status);
}

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// What the service control manager gives the process of a service: no console and no standard
// streams. A console start always has one or the other.
bool started_like_a_service() {
  return ::GetConsoleWindow() == nullptr && !usable(::GetStdHandle(STD_OUTPUT_HANDLE)) &&
         !usable(::GetStdHandle(STD_ERROR_HANDLE));
}

std::string utf8(const std::wstring& text) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The registration that runs vdiskd.exe as a service, for the messages that tell how to fix one.
std::string registration_line() {
  return "sc.exe config vdiskd binPath= \"\\\"" + utf8(executable_path().wstring()) + "\\\" --service\"";
}

}  // namespace

int run(int (*start)(), bool service) {
  if (!service) {
    if (started_like_a_service()) {
      // Most likely a service registered without --service (an older install line): the service
      // control manager waits for a dispatcher that never comes and ends the process. Its log
      // goes where an administrator looks, with the fix, and it reads the configuration the
      // service would read (it has no console whose folder it could mean).
      log_to_event_log();
      enter_executable_folder();
      started_without_console = true;
      log::add_start_notice(
          "vdiskd.exe was started without a console and without --service. A service must be registered with "
          "--service, or the service control manager ends it as one that never started; change it with: " +
          registration_line());
    }
    return start();
  }
  service_start = start;
  SERVICE_TABLE_ENTRYW table[] = {{service_name, service_main}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) {
    // The service has no shutdown path of its own: a stop ends the process the way Ctrl+C ends
    // it on a console, open connections and all.
    if (stop_requested) ::ExitProcess(STATUS_CONTROL_C_EXIT);
    return service_exit_status;
  }
  const DWORD error = ::GetLastError();
  log::fatal_stop("--service is for the service control manager, which did not start this process (error " +
                  std::to_string(error) + "); from a console, start vdiskd.exe without arguments");
}

void report_running() { report(SERVICE_RUNNING); }

std::chrono::seconds bind_retry_window() {
  return status_handle ? std::chrono::seconds{120} : std::chrono::seconds{0};
}

void report_starting(std::chrono::milliseconds wait) {
  stoppable_while_starting = true;
  report(SERVICE_START_PENDING, 0, static_cast<DWORD>(wait.count()));
}

std::optional<std::filesystem::path> configuration_folder() {
  if (!status_handle && !started_without_console) return std::nullopt;
  const std::filesystem::path path = executable_path();
  if (path.empty()) return std::nullopt;
  return path.parent_path();
}

}  // namespace vdiskd::service_manager
