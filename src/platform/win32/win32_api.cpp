// The VirtDisk calls on Windows: straight to the SDK's VirtDisk and kernel32 functions. The
// structures are the SDK's own (virtdisk.h), but for the two that mingw-w64 declares only up to
// an older version, which have the SDK's layout; every code comes back exactly as the system
// returned it.

#ifdef _WIN32

#include "platform/virtdisk/virtdisk.h"

#include <cstddef>

namespace vdiskd::platform {

namespace {

static_assert(sizeof(WCHAR) == sizeof(::WCHAR));
#ifdef __MINGW32__
// Ours carry the newer versions on top of the members mingw-w64 knows, at the same places.
static_assert(offsetof(OPEN_VIRTUAL_DISK_PARAMETERS, Version2.ResiliencyGuid) ==
              offsetof(::OPEN_VIRTUAL_DISK_PARAMETERS, Version2.ResiliencyGuid));
static_assert(offsetof(OPEN_VIRTUAL_DISK_PARAMETERS, Version3.SnapshotId) == 28);
static_assert(sizeof(OPEN_VIRTUAL_DISK_PARAMETERS) == 44);
// The SDK's union holds 64-bit members from version 2 on, so Version1.Reserved sits at 8, not at
// mingw-w64's 4; version 1 wants it 0, and the whole structure is zero-filled.
static_assert(offsetof(ATTACH_VIRTUAL_DISK_PARAMETERS, Version1.Reserved) == 8);
static_assert(sizeof(ATTACH_VIRTUAL_DISK_PARAMETERS) == 24);
#endif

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
    return ::OpenVirtualDisk(type, wide(path), mask, flags, as<::OPEN_VIRTUAL_DISK_PARAMETERS>(parameters), handle);
  }
  DWORD GetVirtualDiskInformation(HANDLE handle, ULONG* size, GET_VIRTUAL_DISK_INFO* info,
                                  ULONG* size_used) override {
    return ::GetVirtualDiskInformation(handle, size, info, size_used);
  }
  DWORD SetVirtualDiskInformation(HANDLE handle, SET_VIRTUAL_DISK_INFO* info) override {
    return ::SetVirtualDiskInformation(handle, info);
  }
  DWORD QueryChangesVirtualDisk(HANDLE handle, PCWSTR id, ULONG64 offset, ULONG64 length,
                                QUERY_CHANGES_VIRTUAL_DISK_FLAG flags, QUERY_CHANGES_VIRTUAL_DISK_RANGE* ranges,
                                ULONG* count, ULONG64* processed) override {
    return ::QueryChangesVirtualDisk(handle, wide(id), offset, length, flags, ranges, count, processed);
  }
  DWORD AttachVirtualDisk(HANDLE handle, PSECURITY_DESCRIPTOR descriptor, ATTACH_VIRTUAL_DISK_FLAG flags,
                          ULONG provider_flags, ATTACH_VIRTUAL_DISK_PARAMETERS* parameters,
                          OVERLAPPED* overlapped) override {
    return ::AttachVirtualDisk(handle, descriptor, flags, provider_flags,
                               as<::ATTACH_VIRTUAL_DISK_PARAMETERS>(parameters), overlapped);
  }
  DWORD GetVirtualDiskPhysicalPath(HANDLE handle, ULONG* size, PWSTR path) override {
    return ::GetVirtualDiskPhysicalPath(handle, size, reinterpret_cast<wchar_t*>(path));
  }

  HANDLE CreateFileW(PCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes, DWORD disposition,
                     DWORD flags, HANDLE template_file) override {
    return ::CreateFileW(wide(name), access, share, attributes, disposition, flags, template_file);
  }
  BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) override {
    return ::SetFilePointerEx(file, distance, position, method);
  }
  BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) override {
    return ::ReadFile(file, buffer, size, read, overlapped);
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
