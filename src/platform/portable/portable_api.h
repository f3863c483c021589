/*
 * Declares a final class that overrides the virtual disk and file calls of VirtDiskApi. Control
 * runs by handle: a disk is opened, then queried or attached, and its physical path can be opened
 * as a file to be positioned and read. The class adds no fields, so what a handle stands for is
 * not kept in a member here.
 */
#pragma once
// The VirtDisk calls over the portable layer's own image readers.

#include "platform/virtdisk.h"

namespace vdiskd::platform::portable {

class PortableApi final : public VirtDiskApi {
 public:
  DWORD OpenVirtualDisk(VIRTUAL_STORAGE_TYPE* VirtualStorageType, PCWSTR Path,
                        VIRTUAL_DISK_ACCESS_MASK VirtualDiskAccessMask, OPEN_VIRTUAL_DISK_FLAG Flags,
                        OPEN_VIRTUAL_DISK_PARAMETERS* Parameters, HANDLE* Handle) override;
  DWORD GetVirtualDiskInformation(HANDLE VirtualDiskHandle, ULONG* VirtualDiskInfoSize,
                                  GET_VIRTUAL_DISK_INFO* VirtualDiskInfo, ULONG* SizeUsed) override;
  DWORD SetVirtualDiskInformation(HANDLE VirtualDiskHandle, SET_VIRTUAL_DISK_INFO* VirtualDiskInfo) override;
  // By the Win32 contract, RangeCount carries the capacity of Ranges in and the number filled out;
  // ProcessedLength says how far the answer reaches, so the next call starts at ByteOffset plus
  // that.
  DWORD QueryChangesVirtualDisk(HANDLE VirtualDiskHandle, PCWSTR ChangeTrackingId, ULONG64 ByteOffset,
                                ULONG64 ByteLength, QUERY_CHANGES_VIRTUAL_DISK_FLAG Flags,
                                QUERY_CHANGES_VIRTUAL_DISK_RANGE* Ranges, ULONG* RangeCount,
                                ULONG64* ProcessedLength) override;
  DWORD AttachVirtualDisk(HANDLE VirtualDiskHandle, PSECURITY_DESCRIPTOR SecurityDescriptor,
                          ATTACH_VIRTUAL_DISK_FLAG Flags, ULONG ProviderSpecificFlags,
                          ATTACH_VIRTUAL_DISK_PARAMETERS* Parameters, OVERLAPPED* Overlapped) override;
  // The size counts bytes, not characters.
  DWORD GetVirtualDiskPhysicalPath(HANDLE VirtualDiskHandle, ULONG* DiskPathSizeInBytes,
                                   PWSTR DiskPath) override;

  HANDLE CreateFileW(PCWSTR FileName, DWORD DesiredAccess, DWORD ShareMode,
                     SECURITY_ATTRIBUTES* SecurityAttributes, DWORD CreationDisposition,
                     DWORD FlagsAndAttributes, HANDLE TemplateFile) override;
  BOOL SetFilePointerEx(HANDLE File, LARGE_INTEGER DistanceToMove, LARGE_INTEGER* NewFilePointer,
                        DWORD MoveMethod) override;
  BOOL ReadFile(HANDLE File, void* Buffer, DWORD NumberOfBytesToRead, DWORD* NumberOfBytesRead,
                OVERLAPPED* Overlapped) override;
  BOOL CloseHandle(HANDLE Object) override;
  // Serves the BOOL and HANDLE calls; the DWORD ones return their error code directly.
  DWORD GetLastError() override;
};

}  // namespace vdiskd::platform::portable
