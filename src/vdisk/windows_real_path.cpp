#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>
#include <vector>

#include "text/host_path.h"
#include "vdisk/real_path.h"

namespace vdiskd::vdisk {

namespace {

// The name the file system gives an open file: the volume's drive letter or the share, every
// link and junction on the way followed, each name in the case it is stored in.
std::optional<std::wstring> final_path(HANDLE file) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      std::wstring name(buffer.data(), n);
      // The \\?\ form it answers in, written as paths are compared: C:\..., \\server\share\....
      if (name.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + name.substr(8);
      if (name.starts_with(L"\\\\?\\") && name.size() >= 6 && name[5] == L':') return name.substr(4);
      return name;
    }
    buffer.resize(n + 1);
  }
}

bool has_dot_parts(const std::filesystem::path& path) {
  for (const auto& part : path)
    if (part == L"." || part == L"..") return true;
  return false;
}

}  // namespace

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  std::filesystem::path full = path;
  // A \\?\ path reaches the file system as it is written; any other is made absolute from the
  // current folder and its "." and ".." taken away by their text, as Windows itself does.
  if (!path.native().starts_with(L"\\\\?\\")) {
    std::error_code ec;
    full = std::filesystem::absolute(path, ec);
    if (ec) return std::nullopt;
    full = full.lexically_normal();
  }
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  // The longest part that can be opened is asked for its name; the rest does not exist.
  std::filesystem::path tail;
  for (std::filesystem::path at = full;;) {
    // No access asked for, only a look at the name; a folder opens with backup semantics.
    HANDLE file = ::CreateFileW(text::system_path(at).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      auto name = final_path(file);
      ::CloseHandle(file);
      if (!name || has_dot_parts(tail)) return std::nullopt;
      std::filesystem::path resolved(*name);
      return tail.empty() ? resolved : resolved / tail;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return std::nullopt;
    const std::filesystem::path parent = at.parent_path();
    if (!at.has_filename() || parent == at) return std::nullopt;
    tail = tail.empty() ? at.filename() : at.filename() / tail;
    at = parent;
  }
}

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  // As NTFS compares names: by the system's upper-case table, not by a locale.
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

PathForm path_form(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  auto starts_with_ignoring_case = [](std::string_view text, std::string_view head) {
    if (text.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(head[i])))
        return false;
    return true;
  };
  std::string_view rest;
  if (path.size() >= 4 && separator(path[0]) && separator(path[1]) && (path[2] == '?' || path[2] == '.') &&
      separator(path[3])) {
    // \\?\ and \\.\: a drive or a volume is a local file; \\?\UNC\ (or \\.\UNC\) a share;
    // anything else a device, GLOBALROOT's way to the network redirector among them.
    const std::string_view name = path.substr(4);
    const bool drive = name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
                       separator(name[2]);
    if (drive || starts_with_ignoring_case(name, "Volume{")) return {PathReach::local, {}};
    if (!starts_with_ignoring_case(name, "UNC") || name.size() < 4 || !separator(name[3])) return {PathReach::device, {}};
    rest = name.substr(4);
  } else if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    rest = path.substr(2);
  } else {
    return {PathReach::local, {}};
  }
  const auto server_end = std::min(rest.size(), rest.find_first_of("\\/"));
  const std::string_view server = rest.substr(0, server_end);
  const std::string_view after = server_end < rest.size() ? rest.substr(server_end + 1) : std::string_view();
  const std::string_view share = after.substr(0, std::min(after.size(), after.find_first_of("\\/")));
  return {PathReach::share, "\\\\" + std::string(server) + "\\" + std::string(share)};
}

}  // namespace vdiskd::vdisk
