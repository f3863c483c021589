#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "log/console.h"

namespace vdiskd::log {

namespace {
// The C runtime's text mode would turn every line feed of the log (and of a fatal message) into
// CR LF: lines end in a line feed on every host. Set before main, so also before a fatal stop
// that comes ahead of the logger.
const bool binary_streams = [] {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  return true;
}();
}  // namespace

void use_utf8_console() { ::SetConsoleOutputCP(CP_UTF8); }

namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// The pipe's name as UTF-8 ("\msys-1888ae32e00d56aa-pty0-to-master"); empty for anything else.
std::string pipe_name(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_PIPE) return {};
  alignas(FILE_NAME_INFO) char buffer[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t)] = {};
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, info, sizeof buffer)) return {};
  const int units = static_cast<int>(info->FileNameLength / sizeof(wchar_t));
  int size = ::WideCharToMultiByte(CP_UTF8, 0, info->FileName, units, nullptr, 0, nullptr, nullptr);
  std::string name(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, info->FileName, units, name.data(), size, nullptr, nullptr);
  return name;
}

bool enable_virtual_terminal(HANDLE console) {
  DWORD mode = 0;
  if (!::GetConsoleMode(console, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

bool stdout_takes_colors() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  const std::string name = pipe_name(out);
  ConsoleFacts facts;
  facts.stdout_console = is_console(out);
  facts.stdin_console = is_console(::GetStdHandle(STD_INPUT_HANDLE));
  facts.stderr_console = is_console(err);
  facts.stdout_pipe_name = name;
  if (!console_facts_say_terminal(facts)) return false;
  if (facts.stdout_console && !enable_virtual_terminal(out)) return false;
  if (facts.stderr_console && err != out && !enable_virtual_terminal(err)) return false;
  return true;
}

}  // namespace vdiskd::log
