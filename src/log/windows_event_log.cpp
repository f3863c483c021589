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

}  // namespace

// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vdiskd, as Event Viewer reads it:
// the file whose message table turns an event back into its text, and the types it logs.
std::optional<std::string> register_event_source() {
  const std::wstring key_name = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + event_source;
  const std::wstring file = module_path();
  if (file.empty()) return "the executable's own path cannot be read (error " + std::to_string(::GetLastError()) + ")";
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                     nullptr);
  if (status != ERROR_SUCCESS)
    return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\vdiskd cannot be written (error " +
           std::to_string(status) + "; run it as an administrator)";
  status = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  if (status == ERROR_SUCCESS)
    status = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return "the event source's values cannot be written (error " + std::to_string(status) + ")";
  return std::nullopt;
}

std::wstring event_text(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.front() == '\n') line.remove_prefix(1);  // a debug line's empty first line
  std::wstring text = wide(line);
  if (text.size() <= event_string_limit) return text;
  const std::wstring_view mark = event_cut_mark;
  std::size_t keep = event_string_limit - mark.size();
  if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;  // not half a pair
  text.resize(keep);
  text += mark;
  return text;
}

namespace {

class EventLogSink final : public LogSink {
 public:
  explicit EventLogSink(HANDLE source) : source_(source) {}
  ~EventLogSink() override { ::DeregisterEventSource(source_); }

  void write(Severity severity, std::string_view line) override {
    const std::wstring text = event_text(line);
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
  HANDLE source = ::RegisterEventSourceW(nullptr, event_source);
  if (!source) return nullptr;
  return std::make_unique<EventLogSink>(source);
}

}  // namespace vdiskd::log
