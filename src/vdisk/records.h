#pragma once
// The records of the disk table: a byte range of a disk and the range list, the change-tracking
// state, and the failure of an operation (the platform's code exactly as returned, the few codes
// that have an answer of their own) with its text form.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#ifdef _WIN32
// The SDK spells these codes as untyped macros, which would stand in for our names in every file
// that sees <windows.h>. The constants below have the same names and values; once winerror.h is
// in (its guard keeps it from coming back), the macros give way to them.
#include <winerror.h>
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_PATH_NOT_FOUND
#undef ERROR_VHD_INVALID_TYPE
#undef ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION
#endif

namespace vdiskd::vdisk {

// One byte range of a virtual disk's own address space. No invariant: zero lengths, ranges past
// the end and offset + length above 2^64 - 1 are kept.
struct VirtualDiskChangeRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(VirtualDiskChangeRange, VirtualDiskChangeRange) = default;
};

using RangeList = std::vector<VirtualDiskChangeRange>;

// File and device positions are signed 64-bit numbers on every host, POSIX and Windows alike, so
// no guest reader is moved to 2^63 or beyond: every backend refuses such a move.
inline constexpr std::uint64_t first_unreachable_position = std::uint64_t{1} << 63;

// A range a guest reader can serve: it starts at a position a reader can be moved to, and its
// bytes do not run past the last 64-bit position (offset + length above 2^64 names bytes that no
// position names). The one rule for ranges that reads are asked for.
constexpr bool reachable(VirtualDiskChangeRange range) {
  if (range.offset >= first_unreachable_position) return false;
  return range.offset == 0 || range.length <= UINT64_MAX - range.offset + 1;
}

// The change-tracking state of a disk as the platform reports it.
struct RctInfo {
  bool enabled = false;
  bool newer_changes = false;
  std::string most_recent_id;
  friend bool operator==(const RctInfo&, const RctInfo&) = default;
};

// The failure of one virtual disk operation: the platform's code exactly as returned.
struct VirtualDiskError {
  std::uint32_t result = 0;
  friend bool operator==(VirtualDiskError, VirtualDiskError) = default;
};

// "VirtualDiskError { result: 3225026587 }": the form diagnostics name a code in.
std::string to_text(VirtualDiskError error);

// The codes that mean something to the service, by their Windows SDK names: no disk at the path,
// a disk without a parent, a change-tracking id the disk does not know.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_VHD_INVALID_TYPE = 0xC03A001B;
inline constexpr std::uint32_t ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION = 0xC03A0030;

// Platform text that is not valid UTF-16 cannot become text; no endpoint has an answer for it.
struct UndecodableText {
  friend bool operator==(UndecodableText, UndecodableText) = default;
};

// A failed move or read of a disk's guest bytes. `call` names the step as its backend does (the
// VirtDisk backend: the Win32 file call), for the report of the failure.
struct DeviceError {
  std::string_view call;
  std::uint32_t code = 0;
  friend bool operator==(DeviceError, DeviceError) = default;
};

// A failed virtual disk call of a step that makes several (attaching a disk and finding its
// device), named by the call's SDK name, so that a report says which call refused.
struct PlatformCallError {
  std::string_view call;
  VirtualDiskError error;
  friend bool operator==(PlatformCallError, PlatformCallError) = default;
};

// What an operation of the disk table fails with.
using DiskError = std::variant<VirtualDiskError, UndecodableText, DeviceError, PlatformCallError>;

// The code of a DiskError, when it carries one of the platform's virtual disk codes.
inline const VirtualDiskError* platform_error(const DiskError& error) {
  if (const auto* call = std::get_if<PlatformCallError>(&error)) return &call->error;
  return std::get_if<VirtualDiskError>(&error);
}

// The text form for the report of an unexpected failure: "ReadFile failed: OS error 30" for a
// device call, "AttachVirtualDisk failed: VirtualDiskError { result: 32 }" for a named call.
std::string to_text(const DiskError& error);

}  // namespace vdiskd::vdisk
