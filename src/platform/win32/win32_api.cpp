// The VirtDisk calls on Windows: straight to the SDK's VirtDisk and kernel32 functions. Our
// structures have the SDK's layout (checked below), so arguments pass by a cast, and every code
// comes back exactly as the system returned it.

#ifdef _WIN32

// Ours first: windows.h defines TRUE, FALSE and INVALID_HANDLE_VALUE as macros.
#include "platform/virtdisk/virtdisk.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <virtdisk.h>

#pragma comment(lib, "virtdisk.lib")

namespace vdiskd::platform {

namespace {

static_assert(sizeof(WCHAR) == sizeof(::WCHAR));
static_assert(sizeof(VIRTUAL_STORAGE_TYPE) == sizeof(::VIRTUAL_STORAGE_TYPE));
static_assert(sizeof(OPEN_VIRTUAL_DISK_PARAMETERS) == sizeof(::OPEN_VIRTUAL_DISK_PARAMETERS));
static_assert(sizeof(GET_VIRTUAL_DISK_INFO) == sizeof(::GET_VIRTUAL_DISK_INFO));
static_assert(sizeof(SET_VIRTUAL_DISK_INFO) == sizeof(::SET_VIRTUAL_DISK_INFO));
static_assert(sizeof(QUERY_CHANGES_VIRTUAL_DISK_RANGE) == sizeof(::QUERY_CHANGES_VIRTUAL_DISK_RANGE));
static_assert(sizeof(ATTACH_VIRTUAL_DISK_PARAMETERS) == sizeof(::ATTACH_VIRTUAL_DISK_PARAMETERS));

template <typename To, typename From>
To* as(From* p) {
  return reinterpret_cast<To*>(p);
}
const wchar_t* wide(PCWSTR text) { return reinterpret_cast<const wchar_t*>(text); }

class Win32Api final : public VirtDiskApi {
 public:
  DWORD OpenVirtualDisk(VIRTUAL_STORAGE_TYPE* type, PCWSTR path, VIRTUAL_DISK_ACCESS_MASK mask,
                        OPEN_VIRTUAL_DISK_FLAG flags, OPEN_VIRTUAL_DISK_PARAMETERS* parameters,
                        HANDLE* handle) override {
    return ::OpenVirtualDisk(as<::VIRTUAL_STORAGE_TYPE>(type), wide(path), static_cast<::VIRTUAL_DISK_ACCESS_MASK>(mask),
                             static_cast<::OPEN_VIRTUAL_DISK_FLAG>(flags),
                             as<::OPEN_VIRTUAL_DISK_PARAMETERS>(parameters), handle);
  }
  DWORD GetVirtualDiskInformation(HANDLE handle, ULONG* size, GET_VIRTUAL_DISK_INFO* info,
                                  ULONG* size_used) override {
    return ::GetVirtualDiskInformation(handle, as<::ULONG>(size), as<::GET_VIRTUAL_DISK_INFO>(info),
                                       as<::ULONG>(size_used));
  }
  DWORD SetVirtualDiskInformation(HANDLE handle, SET_VIRTUAL_DISK_INFO* info) override {
    return ::SetVirtualDiskInformation(handle, as<::SET_VIRTUAL_DISK_INFO>(info));
  }
  DWORD QueryChangesVirtualDisk(HANDLE handle, PCWSTR id, ULONG64 offset, ULONG64 length,
                                QUERY_CHANGES_VIRTUAL_DISK_FLAG flags, QUERY_CHANGES_VIRTUAL_DISK_RANGE* ranges,
                                ULONG* count, ULONG64* processed) override {
    return ::QueryChangesVirtualDisk(handle, wide(id), offset, length,
                                     static_cast<::QUERY_CHANGES_VIRTUAL_DISK_FLAG>(flags),
                                     as<::QUERY_CHANGES_VIRTUAL_DISK_RANGE>(ranges), as<::ULONG>(count),
                                     as<::ULONG64>(processed));
  }
  DWORD AttachVirtualDisk(HANDLE handle, PSECURITY_DESCRIPTOR descriptor, ATTACH_VIRTUAL_DISK_FLAG flags,
                          ULONG provider_flags, ATTACH_VIRTUAL_DISK_PARAMETERS* parameters,
                          OVERLAPPED* overlapped) override {
    return ::AttachVirtualDisk(handle, descriptor, static_cast<::ATTACH_VIRTUAL_DISK_FLAG>(flags), provider_flags,
                               as<::ATTACH_VIRTUAL_DISK_PARAMETERS>(parameters), as<::OVERLAPPED>(overlapped));
  }
  DWORD GetVirtualDiskPhysicalPath(HANDLE handle, ULONG* size, PWSTR path) override {
    return ::GetVirtualDiskPhysicalPath(handle, as<::ULONG>(size), reinterpret_cast<wchar_t*>(path));
  }

  HANDLE CreateFileW(PCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes, DWORD disposition,
                     DWORD flags, HANDLE template_file) override {
    return ::CreateFileW(wide(name), access, share, as<::SECURITY_ATTRIBUTES>(attributes), disposition, flags,
                         template_file);
  }
  BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) override {
    ::LARGE_INTEGER to;
    to.QuadPart = distance.QuadPart;
    return ::SetFilePointerEx(file, to, as<::LARGE_INTEGER>(position), method);
  }
  BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) override {
    return ::ReadFile(file, buffer, size, as<::DWORD>(read), as<::OVERLAPPED>(overlapped));
  }
  BOOL CloseHandle(HANDLE object) override { return ::CloseHandle(object); }
  DWORD GetLastError() override { return ::GetLastError(); }
};

}  // namespace

VirtDiskApi& win32_api() {
  static Win32Api api;
  return api;
}

}  // namespace vdiskd::platform

#endif  // _WIN32
