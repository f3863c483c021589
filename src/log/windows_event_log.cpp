#include "log/event_log.h"

#include <windows.h>

#include <string>

namespace vdiskd::log {

namespace {

// The one message of vdiskd.exe's message table (packaging/windows/messages.mc): "%1", the line.
constexpr DWORD log_line_event = 1;

std::wstring wide(std::string_view text) {
  int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
  return out;
}

std::wstring module_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vdiskd, as Event Viewer reads it:
// the file whose message table turns an event back into its text, and the types it logs.
void register_source() {
  const std::wstring key_name = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + event_source;
  const std::wstring file = module_path();
  if (file.empty()) return;
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
    return;
  wchar_t current[32768];
  DWORD size = sizeof current - sizeof(wchar_t);
  DWORD type = 0;
  LSTATUS found = ::RegQueryValueExW(key, L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(current), &size);
  if (found == ERROR_SUCCESS) current[size / sizeof(wchar_t)] = L'\0';
  if (found != ERROR_SUCCESS || file != current) {
    ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                     static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
}

class EventLogSink final : public LogSink {
 public:
  explicit EventLogSink(HANDLE source) : source_(source) {}
  ~EventLogSink() override { ::DeregisterEventSource(source_); }

  void write(Severity severity, std::string_view line) override {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    while (!line.empty() && line.front() == '\n') line.remove_prefix(1);  // a debug line's empty first line
    const std::wstring text = wide(line);
    const wchar_t* strings[] = {text.c_str()};
    ::ReportEventW(source_, event_type(severity), 0, log_line_event, nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE source_;
};

}  // namespace

std::uint16_t event_type(Severity severity) {
  struct Row {
    Severity severity;
    WORD type;
  };
  static constexpr Row rows[] = {
      {Severity::error, EVENTLOG_ERROR_TYPE},
      {Severity::warning, EVENTLOG_WARNING_TYPE},
  };
  for (const auto& row : rows)
    if (row.severity == severity) return row.type;
  return EVENTLOG_INFORMATION_TYPE;
}

std::unique_ptr<LogSink> event_log_sink() {
  register_source();
  HANDLE source = ::RegisterEventSourceW(nullptr, event_source);
  if (!source) return nullptr;
  return std::make_unique<EventLogSink>(source);
}

}  // namespace vdiskd::log
