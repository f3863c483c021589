// The process environment of Windows: UTF-16, turned into UTF-8.

#include <windows.h>

#include <memory>

#include "config/environment.h"

namespace vdiskd::config {

namespace {

// strict: nothing for units that are no valid UTF-16.
std::optional<std::string> utf8_from_wide(std::wstring_view wide, bool strict) {
  if (wide.empty()) return std::string();
  DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  int units = static_cast<int>(wide.size());
  int size = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), units, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  int bytes = static_cast<int>(text.size());
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, out.data(), size);
  return out;
}
}  // namespace

std::vector<EnvironmentVariable> environment_variables() {
  struct Free {
    void operator()(wchar_t* block) const { ::FreeEnvironmentStringsW(block); }
  };
  std::unique_ptr<wchar_t, Free> block(::GetEnvironmentStringsW());
  std::vector<EnvironmentVariable> out;
  for (const wchar_t* entry = block.get(); entry && *entry;) {
    std::wstring_view wide(entry);
    out.push_back(name_and_value(utf8_from_wide(wide, false).value_or(std::string())));
    entry += wide.size() + 1;
  }
  return out;
}

std::optional<std::string> environment_variable(std::string_view name) {
  std::wstring wide_name = wide_from_utf8(name);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;  // absent (an empty value needs room for its NUL: 1)
  std::wstring value(size, L'\0');
  DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (got >= size) return std::nullopt;  // changed between the two calls
  value.resize(got);
  return utf8_from_wide(value, true);
}

}  // namespace vdiskd::config
