#pragma once
// The part of the Windows virtual disk API (VirtDisk) and of the Win32 file functions that the
// VirtDisk backend calls, with the SDK's names, argument order and structure members. On Windows
// they are the SDK's own declarations and the win32 forwarder passes the calls on; elsewhere they
// are declared here with the SDK's layout. The tests script them on every host. Wide text is
// char16_t on every host (wchar_t has the same units on Windows; the forwarder casts).

#include <cstdint>

#ifdef _WIN32

#include <windows.h>
#include <virtdisk.h>
#include <winioctl.h>

#include "platform/error_codes.h"  // the SDK's error macros give way to our constants

namespace vdiskd::platform {

using ::BOOL;
using ::DWORD;
using ::GUID;
using ::HANDLE;
using ::LARGE_INTEGER;
using ::LONGLONG;
using ::OVERLAPPED;
using ::PSECURITY_DESCRIPTOR;
using ::SECURITY_ATTRIBUTES;
using ::ULONG;
using ::ULONG64;
using ::ULONGLONG;
using WCHAR = char16_t;
using PCWSTR = const char16_t*;
using PWSTR = char16_t*;

using ::VIRTUAL_STORAGE_TYPE;
// Macros in the SDK; they give way to the typed constants of the same values below.
#undef VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN
#undef VIRTUAL_STORAGE_TYPE_DEVICE_ISO
#undef VIRTUAL_STORAGE_TYPE_DEVICE_VHD
#undef VIRTUAL_STORAGE_TYPE_DEVICE_VHDX
using ::VIRTUAL_DISK_ACCESS_MASK;
using ::VIRTUAL_DISK_ACCESS_NONE;
using ::VIRTUAL_DISK_ACCESS_ATTACH_RO;
using ::VIRTUAL_DISK_ACCESS_GET_INFO;
using ::VIRTUAL_DISK_ACCESS_METAOPS;
using ::FILE_INFO_BY_HANDLE_CLASS;
using ::FileIdInfo;
using ::FILE_ID_INFO;
using ::GET_LENGTH_INFORMATION;
using ::OPEN_VIRTUAL_DISK_FLAG;
using ::OPEN_VIRTUAL_DISK_FLAG_NONE;
using ::OPEN_VIRTUAL_DISK_VERSION;
using ::OPEN_VIRTUAL_DISK_VERSION_1;
using ::OPEN_VIRTUAL_DISK_VERSION_2;
using ::GET_VIRTUAL_DISK_INFO_VERSION;
using ::GET_VIRTUAL_DISK_INFO_SIZE;
using ::GET_VIRTUAL_DISK_INFO_PARENT_LOCATION;
using ::GET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE;
using ::GET_VIRTUAL_DISK_INFO;
using ::SET_VIRTUAL_DISK_INFO_VERSION;
using ::SET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE;
using ::SET_VIRTUAL_DISK_INFO;
using ::QUERY_CHANGES_VIRTUAL_DISK_FLAG;
using ::QUERY_CHANGES_VIRTUAL_DISK_FLAG_NONE;
using ::QUERY_CHANGES_VIRTUAL_DISK_RANGE;
using ::ATTACH_VIRTUAL_DISK_FLAG;
using ::ATTACH_VIRTUAL_DISK_FLAG_NONE;
using ::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY;
using ::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER;
using ::ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME;
using ::ATTACH_VIRTUAL_DISK_VERSION;
using ::ATTACH_VIRTUAL_DISK_VERSION_1;

#ifdef __MINGW32__
// mingw-w64's virtdisk.h stops at version 2 of the open parameters and version 1 of the attach
// parameters: their version numbers here, the structures below.
inline constexpr OPEN_VIRTUAL_DISK_VERSION OPEN_VIRTUAL_DISK_VERSION_3 = static_cast<OPEN_VIRTUAL_DISK_VERSION>(3);
inline constexpr ATTACH_VIRTUAL_DISK_VERSION ATTACH_VIRTUAL_DISK_VERSION_2 = static_cast<ATTACH_VIRTUAL_DISK_VERSION>(2);

#else
using ::OPEN_VIRTUAL_DISK_VERSION_3;
using ::ATTACH_VIRTUAL_DISK_VERSION_2;
using ::OPEN_VIRTUAL_DISK_PARAMETERS;
using ::ATTACH_VIRTUAL_DISK_PARAMETERS;
#endif

// The Win32 file constants, GENERIC_READ to FILE_BEGIN, FILE_READ_ATTRIBUTES,
// IOCTL_DISK_GET_LENGTH_INFO, TRUE, FALSE and INVALID_HANDLE_VALUE are the SDK's macros here.

static_assert(sizeof(GET_VIRTUAL_DISK_INFO) == 32);
inline constexpr ULONG parent_location_buffer_offset = 12;
inline constexpr ULONG most_recent_id_offset = 16;

}  // namespace vdiskd::platform

#else  // not _WIN32

namespace vdiskd::platform {

using BOOL = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using ULONG64 = std::uint64_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using WCHAR = char16_t;
using PCWSTR = const char16_t*;
using PWSTR = char16_t*;
using HANDLE = void*;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

union LARGE_INTEGER {
  LONGLONG QuadPart;
};

// --- OpenVirtualDisk ---------------------------------------------------------------------

struct VIRTUAL_STORAGE_TYPE {
  ULONG DeviceId;
  GUID VendorId;
};

using VIRTUAL_DISK_ACCESS_MASK = std::uint32_t;
inline constexpr VIRTUAL_DISK_ACCESS_MASK VIRTUAL_DISK_ACCESS_NONE = 0;
inline constexpr VIRTUAL_DISK_ACCESS_MASK VIRTUAL_DISK_ACCESS_ATTACH_RO = 0x00010000;
inline constexpr VIRTUAL_DISK_ACCESS_MASK VIRTUAL_DISK_ACCESS_GET_INFO = 0x00080000;
inline constexpr VIRTUAL_DISK_ACCESS_MASK VIRTUAL_DISK_ACCESS_METAOPS = 0x00200000;

using OPEN_VIRTUAL_DISK_FLAG = std::uint32_t;
inline constexpr OPEN_VIRTUAL_DISK_FLAG OPEN_VIRTUAL_DISK_FLAG_NONE = 0;

using OPEN_VIRTUAL_DISK_VERSION = std::uint32_t;
inline constexpr OPEN_VIRTUAL_DISK_VERSION OPEN_VIRTUAL_DISK_VERSION_1 = 1;
inline constexpr OPEN_VIRTUAL_DISK_VERSION OPEN_VIRTUAL_DISK_VERSION_2 = 2;
inline constexpr OPEN_VIRTUAL_DISK_VERSION OPEN_VIRTUAL_DISK_VERSION_3 = 3;

// --- GetVirtualDiskInformation -----------------------------------------------------------

using GET_VIRTUAL_DISK_INFO_VERSION = std::uint32_t;
inline constexpr GET_VIRTUAL_DISK_INFO_VERSION GET_VIRTUAL_DISK_INFO_SIZE = 1;
inline constexpr GET_VIRTUAL_DISK_INFO_VERSION GET_VIRTUAL_DISK_INFO_PARENT_LOCATION = 3;
inline constexpr GET_VIRTUAL_DISK_INFO_VERSION GET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE = 15;

// A variable-size record: ParentLocationBuffer and MostRecentId run on past the end of the
// 32-byte structure, as far as the caller's buffer size allows.
struct GET_VIRTUAL_DISK_INFO {
  GET_VIRTUAL_DISK_INFO_VERSION Version;
  union {
    struct {
      ULONGLONG VirtualSize;
      ULONGLONG PhysicalSize;
      ULONG BlockSize;
      ULONG SectorSize;
    } Size;
    GUID Identifier;
    struct {
      BOOL ParentResolved;
      WCHAR ParentLocationBuffer[1];
    } ParentLocation;
    struct {
      BOOL Enabled;
      BOOL NewerChanges;
      WCHAR MostRecentId[1];
    } ChangeTrackingState;
  };
};
static_assert(sizeof(GET_VIRTUAL_DISK_INFO) == 32);
// Byte offsets of the variable parts inside the buffer.
inline constexpr ULONG parent_location_buffer_offset = 12;
inline constexpr ULONG most_recent_id_offset = 16;

// --- SetVirtualDiskInformation -----------------------------------------------------------

using SET_VIRTUAL_DISK_INFO_VERSION = std::uint32_t;
inline constexpr SET_VIRTUAL_DISK_INFO_VERSION SET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE = 6;

struct SET_VIRTUAL_DISK_INFO {
  SET_VIRTUAL_DISK_INFO_VERSION Version;
  union {
    PCWSTR ParentFilePath;
    GUID UniqueIdentifier;
    struct {
      PCWSTR ParentFilePath;
      ULONG ChildDepth;
    } ParentPathWithDepthInfo;
    ULONG VhdPhysicalSectorSize;
    GUID VirtualDiskId;
    BOOL ChangeTrackingEnabled;
    struct {
      GUID LinkageId;
      PCWSTR ParentFilePath;
    } ParentLocator;
  };
};

// --- QueryChangesVirtualDisk -------------------------------------------------------------

using QUERY_CHANGES_VIRTUAL_DISK_FLAG = std::uint32_t;
inline constexpr QUERY_CHANGES_VIRTUAL_DISK_FLAG QUERY_CHANGES_VIRTUAL_DISK_FLAG_NONE = 0;

struct QUERY_CHANGES_VIRTUAL_DISK_RANGE {
  ULONG64 ByteOffset;
  ULONG64 ByteLength;
  ULONG64 Reserved;
};

// --- AttachVirtualDisk -------------------------------------------------------------------

using ATTACH_VIRTUAL_DISK_FLAG = std::uint32_t;
inline constexpr ATTACH_VIRTUAL_DISK_FLAG ATTACH_VIRTUAL_DISK_FLAG_NONE = 0;
inline constexpr ATTACH_VIRTUAL_DISK_FLAG ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY = 0x1;
inline constexpr ATTACH_VIRTUAL_DISK_FLAG ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER = 0x2;
inline constexpr ATTACH_VIRTUAL_DISK_FLAG ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME = 0x4;

using ATTACH_VIRTUAL_DISK_VERSION = std::uint32_t;
inline constexpr ATTACH_VIRTUAL_DISK_VERSION ATTACH_VIRTUAL_DISK_VERSION_1 = 1;

using PSECURITY_DESCRIPTOR = void*;
struct OVERLAPPED;
struct SECURITY_ATTRIBUTES;

// --- Win32 file functions ----------------------------------------------------------------

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x80;

// --- GetFileInformationByHandleEx, DeviceIoControl ---------------------------------------

enum FILE_INFO_BY_HANDLE_CLASS { FileIdInfo = 18 };
struct FILE_ID_128 {
  std::uint8_t Identifier[16];
};
struct FILE_ID_INFO {
  ULONGLONG VolumeSerialNumber;
  FILE_ID_128 FileId;
};

inline constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};

}  // namespace vdiskd::platform

#endif  // _WIN32

namespace vdiskd::platform {

// The storage types, typed on every system. The vendor is a DEFINE_GUID object in the SDK, which
// only one translation unit may define: {EC984AEC-A0F9-47E9-901F-71415A66345B} as a value instead.
inline constexpr ULONG VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN = 0;
inline constexpr ULONG VIRTUAL_STORAGE_TYPE_DEVICE_ISO = 1;
inline constexpr ULONG VIRTUAL_STORAGE_TYPE_DEVICE_VHD = 2;
inline constexpr ULONG VIRTUAL_STORAGE_TYPE_DEVICE_VHDX = 3;
inline constexpr GUID VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT = {
    0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};

#if !defined(_WIN32) || defined(__MINGW32__)
// The SDK's layout, where no SDK header declares it: mingw-w64 stops at version 2 of the open
// parameters and at version 1 of the attach parameters.
struct OPEN_VIRTUAL_DISK_PARAMETERS {
  OPEN_VIRTUAL_DISK_VERSION Version;
  union {
    struct {
      ULONG RWDepth;
    } Version1;
    struct {
      BOOL GetInfoOnly;
      BOOL ReadOnly;
      GUID ResiliencyGuid;
    } Version2;
    struct {
      BOOL GetInfoOnly;
      BOOL ReadOnly;
      GUID ResiliencyGuid;
      GUID SnapshotId;
    } Version3;
  };
};

struct ATTACH_VIRTUAL_DISK_PARAMETERS {
  ATTACH_VIRTUAL_DISK_VERSION Version;
  union {
    struct {
      ULONG Reserved;
    } Version1;
    struct {
      ULONGLONG RestrictedOffset;
      ULONGLONG RestrictedLength;
    } Version2;
  };
};
#endif

// --- The calls ---------------------------------------------------------------------------

// The SDK's calls on Windows (win32/), a scripted one in the tests. The VirtDisk calls return a Win32 error code (0 is success); the Win32 file functions return
// a handle or BOOL and leave the code for GetLastError, as on Windows.
class VirtDiskApi {
 public:
  virtual ~VirtDiskApi() = default;

  virtual DWORD OpenVirtualDisk(VIRTUAL_STORAGE_TYPE* VirtualStorageType, PCWSTR Path,
                                VIRTUAL_DISK_ACCESS_MASK VirtualDiskAccessMask,
                                OPEN_VIRTUAL_DISK_FLAG Flags,
                                OPEN_VIRTUAL_DISK_PARAMETERS* Parameters, HANDLE* Handle) = 0;
  virtual DWORD GetVirtualDiskInformation(HANDLE VirtualDiskHandle, ULONG* VirtualDiskInfoSize,
                                          GET_VIRTUAL_DISK_INFO* VirtualDiskInfo,
                                          ULONG* SizeUsed) = 0;
  virtual DWORD SetVirtualDiskInformation(HANDLE VirtualDiskHandle,
                                          SET_VIRTUAL_DISK_INFO* VirtualDiskInfo) = 0;
  virtual DWORD QueryChangesVirtualDisk(HANDLE VirtualDiskHandle, PCWSTR ChangeTrackingId,
                                        ULONG64 ByteOffset, ULONG64 ByteLength,
                                        QUERY_CHANGES_VIRTUAL_DISK_FLAG Flags,
                                        QUERY_CHANGES_VIRTUAL_DISK_RANGE* Ranges,
                                        ULONG* RangeCount, ULONG64* ProcessedLength) = 0;
  virtual DWORD AttachVirtualDisk(HANDLE VirtualDiskHandle,
                                  PSECURITY_DESCRIPTOR SecurityDescriptor,
                                  ATTACH_VIRTUAL_DISK_FLAG Flags, ULONG ProviderSpecificFlags,
                                  ATTACH_VIRTUAL_DISK_PARAMETERS* Parameters,
                                  OVERLAPPED* Overlapped) = 0;
  virtual DWORD GetVirtualDiskPhysicalPath(HANDLE VirtualDiskHandle, ULONG* DiskPathSizeInBytes,
                                           PWSTR DiskPath) = 0;

  virtual HANDLE CreateFileW(PCWSTR FileName, DWORD DesiredAccess, DWORD ShareMode,
                             SECURITY_ATTRIBUTES* SecurityAttributes, DWORD CreationDisposition,
                             DWORD FlagsAndAttributes, HANDLE TemplateFile) = 0;
  virtual BOOL SetFilePointerEx(HANDLE File, LARGE_INTEGER DistanceToMove,
                                LARGE_INTEGER* NewFilePointer, DWORD MoveMethod) = 0;
  virtual BOOL ReadFile(HANDLE File, void* Buffer, DWORD NumberOfBytesToRead,
                        DWORD* NumberOfBytesRead, OVERLAPPED* Overlapped) = 0;
  virtual BOOL CloseHandle(HANDLE Object) = 0;
  virtual DWORD GetLastError() = 0;
  virtual BOOL GetFileInformationByHandleEx(HANDLE File, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                            void* FileInformation, DWORD BufferSize) = 0;
  virtual BOOL DeviceIoControl(HANDLE Device, DWORD IoControlCode, void* InBuffer, DWORD InBufferSize,
                               void* OutBuffer, DWORD OutBufferSize, DWORD* BytesReturned,
                               OVERLAPPED* Overlapped) = 0;

  // Enables a privilege the process's token holds (OpenProcessToken, LookupPrivilegeValueW,
  // AdjustTokenPrivileges); the Win32 code, ERROR_NOT_ALL_ASSIGNED (1300) for one it does not hold.
  virtual DWORD EnablePrivilege(PCWSTR Name) = 0;
  // Why virtdisk.dll could not be loaded from the system folder, in words; null when it was. The
  // VirtDisk calls fail with the loader's code without it (ERROR_MOD_NOT_FOUND), and a function an
  // older one lacks with ERROR_PROC_NOT_FOUND.
  virtual const char* Unavailable() { return nullptr; }
};

// The privilege AttachVirtualDisk needs.
inline constexpr char16_t SE_MANAGE_VOLUME_NAME_TEXT[] = u"SeManageVolumePrivilege";

#ifdef _WIN32
// The SDK's own calls, virtdisk.dll loaded from the system folder on first use; lives for the
// process.
VirtDiskApi& win32_api();
#endif

}  // namespace vdiskd::platform
