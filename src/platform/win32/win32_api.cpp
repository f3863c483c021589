// The VirtDisk calls on Windows: straight to the SDK's VirtDisk and kernel32 functions. The
// structures are the SDK's own (virtdisk.h), but for the two that mingw-w64 declares only up to
// an older version, which have the SDK's layout; every code comes back exactly as the system
// returned it.
//
// virtdisk.dll is loaded at run time, from the system folder only: linked statically, the
// executable would not start at all on a host without it (a Server Core without the Hyper-V
// role's tools), and a DLL of that name in the executable's folder would be found first.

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

// The VirtDisk functions, as virtdisk.dll exports them.
struct VirtDiskDll {
  HMODULE module = nullptr;
  DWORD load_error = 0;
  decltype(&::OpenVirtualDisk) open = nullptr;
  decltype(&::GetVirtualDiskInformation) get_information = nullptr;
  decltype(&::SetVirtualDiskInformation) set_information = nullptr;
  decltype(&::QueryChangesVirtualDisk) query_changes = nullptr;
  decltype(&::AttachVirtualDisk) attach = nullptr;
  decltype(&::GetVirtualDiskPhysicalPath) physical_path = nullptr;
};

template <typename F>
void find(HMODULE module, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const VirtDiskDll& virtdisk_dll() {
  static const VirtDiskDll dll = [] {
    VirtDiskDll loaded;
    loaded.module = ::LoadLibraryExW(L"virtdisk.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loaded.module) {
      loaded.load_error = ::GetLastError();
      return loaded;
    }
    find(loaded.module, "OpenVirtualDisk", loaded.open);
    find(loaded.module, "GetVirtualDiskInformation", loaded.get_information);
    find(loaded.module, "SetVirtualDiskInformation", loaded.set_information);
    find(loaded.module, "QueryChangesVirtualDisk", loaded.query_changes);
    find(loaded.module, "AttachVirtualDisk", loaded.attach);
    find(loaded.module, "GetVirtualDiskPhysicalPath", loaded.physical_path);
    return loaded;
  }();
  return dll;
}

// The code a call of a missing function fails with: the DLL's own load error, or
// ERROR_PROC_NOT_FOUND for a function an older virtdisk.dll lacks.
DWORD missing(const VirtDiskDll& dll) { return dll.module ? ERROR_PROC_NOT_FOUND : (dll.load_error ? dll.load_error : ERROR_MOD_NOT_FOUND); }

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
    const VirtDiskDll& dll = virtdisk_dll();
    if (!dll.open) return missing(dll);
    return dll.open(type, wide(path), mask, flags, as<::OPEN_VIRTUAL_DISK_PARAMETERS>(parameters), handle);
  }
  DWORD GetVirtualDiskInformation(HANDLE handle, ULONG* size, GET_VIRTUAL_DISK_INFO* info,
                                  ULONG* size_used) override {
    const VirtDiskDll& dll = virtdisk_dll();
    if (!dll.get_information) return missing(dll);
    return dll.get_information(handle, size, info, size_used);
  }
  DWORD SetVirtualDiskInformation(HANDLE handle, SET_VIRTUAL_DISK_INFO* info) override {
    const VirtDiskDll& dll = virtdisk_dll();
    if (!dll.set_information) return missing(dll);
    return dll.set_information(handle, info);
  }
  DWORD QueryChangesVirtualDisk(HANDLE handle, PCWSTR id, ULONG64 offset, ULONG64 length,
                                QUERY_CHANGES_VIRTUAL_DISK_FLAG flags, QUERY_CHANGES_VIRTUAL_DISK_RANGE* ranges,
                                ULONG* count, ULONG64* processed) override {
    const VirtDiskDll& dll = virtdisk_dll();
    if (!dll.query_changes) return missing(dll);
    return dll.query_changes(handle, wide(id), offset, length, flags, ranges, count, processed);
  }
  DWORD AttachVirtualDisk(HANDLE handle, PSECURITY_DESCRIPTOR descriptor, ATTACH_VIRTUAL_DISK_FLAG flags,
                          ULONG provider_flags, ATTACH_VIRTUAL_DISK_PARAMETERS* parameters,
                          OVERLAPPED* overlapped) override {
    const VirtDiskDll& dll = virtdisk_dll();
    if (!dll.attach) return missing(dll);
    return dll.attach(handle, descriptor, flags, provider_flags, as<::ATTACH_VIRTUAL_DISK_PARAMETERS>(parameters),
                      overlapped);
  }
  DWORD GetVirtualDiskPhysicalPath(HANDLE handle, ULONG* size, PWSTR path) override {
    const VirtDiskDll& dll = virtdisk_dll();
    if (!dll.physical_path) return missing(dll);
    return dll.physical_path(handle, size, reinterpret_cast<wchar_t*>(path));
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
  BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* out, DWORD size) override {
    return ::GetFileInformationByHandleEx(file, kind, out, size);
  }
  BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
                       OVERLAPPED* overlapped) override {
    return ::DeviceIoControl(device, code, in, in_size, out, out_size, returned, overlapped);
  }

  DWORD EnablePrivilege(PCWSTR name) override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return ::GetLastError();
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD result = 0;
    if (!::LookupPrivilegeValueW(nullptr, wide(name), &privileges.Privileges[0].Luid))
      result = ::GetLastError();
    else if (!::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr))
      result = ::GetLastError();
    else
      result = ::GetLastError();  // ERROR_NOT_ALL_ASSIGNED when the token does not hold it
    ::CloseHandle(token);
    return result;
  }

  const char* Unavailable() override {
    const VirtDiskDll& dll = virtdisk_dll();
    // A function an older virtdisk.dll lacks fails its own calls with ERROR_PROC_NOT_FOUND.
    if (!dll.module) return "virtdisk.dll could not be loaded from the system folder";
    return nullptr;
  }
};

}  // namespace

VirtDiskApi& win32_api() {
  static Win32Api api;
  return api;
}

}  // namespace vdiskd::platform

#endif  // _WIN32
