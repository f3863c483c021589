#include <windows.h>
#include <sddl.h>

#include <string>

#include "certificate.h"
#include "platform/wide_text.h"
#include "text/host_path.h"

namespace vdiskd::certificate_files {

namespace {

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) {
    auto utf8 = platform::from_wide(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
    if (utf8) text = std::move(*utf8);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  ::LocalFree(buffer);
  return text.empty() ? "error " + std::to_string(code) : text + " (" + std::to_string(code) + ")";
}

// Full control for LocalSystem (SY) and the Administrators group (BA), and for nobody else: the
// DACL is protected (P), so nothing is inherited from the folder.
constexpr wchar_t secret_dacl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

}  // namespace

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNameDnsFullyQualified, name, &size) || size == 0) return {};
  auto utf8 = platform::from_wide(std::u16string_view(reinterpret_cast<const char16_t*>(name), size));
  return utf8 ? *utf8 : std::string();
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes, bool secret) {
  const std::string shown = text::path_text(path);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (secret) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(secret_dacl, SDDL_REVISION_1, &descriptor, nullptr))
      return std::unexpected("cannot make the access list of " + shown + ": " + system_message(::GetLastError()));
    attributes.lpSecurityDescriptor = descriptor;
  }
  // CREATE_NEW: an existing file is never opened; the DACL is the file's from its creation on.
  HANDLE file = ::CreateFileW(text::system_path(path).c_str(), GENERIC_WRITE, 0, secret ? &attributes : nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD create_error = ::GetLastError();
  if (descriptor) ::LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected("cannot create " + shown + ": " + system_message(create_error));
  auto failed = [&](const char* what) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(file);
    ::DeleteFileW(text::system_path(path).c_str());
    return std::unexpected("cannot " + std::string(what) + " " + shown + ": " + system_message(code));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (!::WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return failed("write");
    done += wrote;
  }
  if (!::FlushFileBuffers(file)) return failed("flush");
  ::CloseHandle(file);
  return {};
}

}  // namespace vdiskd::certificate_files
