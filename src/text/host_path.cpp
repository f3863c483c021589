#include "text/host_path.h"

#include <algorithm>
#include <optional>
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

namespace {

bool separator(char c) { return c == '\\' || c == '/'; }
bool drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// C:\ or C:/
bool drive_root(std::string_view text) { return text.size() >= 3 && drive_letter(text[0]) && text[1] == ':' && separator(text[2]); }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// The part after \\?\ or \??\ (the Win32 and NT prefixes that pass a path on unparsed), or
// nothing. Only backslashes: the prefix is not parsed, so //?/ is an ordinary UNC path.
std::optional<std::string_view> verbatim_rest(std::string_view text) {
  if (text.starts_with("\\\\?\\") || text.starts_with("\\??\\")) return text.substr(4);
  return std::nullopt;
}

}  // namespace

WindowsPathForm windows_path_form(std::string_view text) {
  if (auto rest = verbatim_rest(text)) {
    if (drive_root(*rest)) return WindowsPathForm::local;
    if (starts_with_ignoring_case(*rest, "Volume{")) return WindowsPathForm::local;
    if (starts_with_ignoring_case(*rest, "UNC\\")) return WindowsPathForm::unc;
    return WindowsPathForm::device;
  }
  if (drive_root(text)) return WindowsPathForm::local;
  if (text.size() >= 2 && separator(text[0]) && separator(text[1])) {
    // \\.\ and \\?\ with either separator name the device namespace; any other \\ a server.
    if (text.size() >= 3 && (text[2] == '.' || text[2] == '?') && (text.size() == 3 || separator(text[3])))
      return WindowsPathForm::device;
    return WindowsPathForm::unc;
  }
  return WindowsPathForm::relative;
}

std::string unc_share(std::string_view text) {
  if (windows_path_form(text) != WindowsPathForm::unc) return {};
  std::string_view rest = verbatim_rest(text) ? text.substr(8) : text.substr(2);
  std::string share = "\\\\";
  // server, then share: two non-empty components
  for (int part = 0; part < 2; ++part) {
    std::size_t end = 0;
    while (end < rest.size() && !separator(rest[end])) ++end;
    if (end == 0) return {};
    if (part == 1) share += '\\';
    share.append(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return share;
}

}  // namespace vdiskd::text
