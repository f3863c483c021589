#include "text/host_path.h"

#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vdiskd::text {

std::filesystem::path host_path(std::string_view utf8) {
  // From char8_t the path decodes UTF-8 on every host, into UTF-16 on Windows.
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::filesystem::path system_path(const std::filesystem::path& path) {
#ifdef _WIN32
  constexpr std::size_t longest_short_path = 247;
  const std::wstring& native = path.native();
  if (native.size() <= longest_short_path || native.starts_with(L"\\\\?\\")) return path;
  // The \\?\ form is taken as it stands: no relative parts, no "." or "..", no "/".
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::wstring text = full.lexically_normal().make_preferred().native();
  if (text.starts_with(L"\\\\.\\")) return path;  // a device name: left as given
  if (text.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + text.substr(2));
  return std::filesystem::path(L"\\\\?\\" + text);
#else
  return path;
#endif
}

}  // namespace vdiskd::text
