#pragma once
// The owner of one open virtual disk handle and the operations the endpoints run on it, each a
// thin wrapper around one platform call with fixed parameter values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>
#include <variant>

#include "platform/error_codes.h"
#include "platform/virtdisk/info_buffer.h"
#include "platform/virtdisk/virtdisk.h"
#include "vdisk/records.h"

namespace vdiskd::platform::virtdisk {

using vdisk::RangeList;
using vdisk::RctInfo;
using vdisk::VirtualDiskError;

// Platform text that is not valid UTF-16 cannot become text; no endpoint has an answer for it.
struct UndecodableText {
  friend bool operator==(UndecodableText, UndecodableText) = default;
};

// What a call that hands back text fails with: the call's code, or text that cannot be decoded.
using CallError = std::variant<VirtualDiskError, UndecodableText>;

// A change query whose platform call neither finishes nor advances (a processed length of 0
// before the end, one past the end, or more ranges than the batch holds) fails with
// ERROR_INVALID_DATA rather than repeating without end or reading past the batch.

inline constexpr std::size_t change_batch_size = 100;
inline constexpr ULONG physical_path_buffer_bytes = 2048;

// The first buffer of a query whose answer holds text (a parent's path or the paths searched for
// it, a change-tracking id): room for the fixed part and a path of 32767 units, the longest
// Windows has, so that one call answers. GetVirtualDiskInformation's page does not say that a
// refusal for want of room writes back the size it needs: a refusal without a larger size
// doubles the buffer, up to the largest below.
inline constexpr ULONG text_info_buffer_bytes = 16 + 32768 * 2;
inline constexpr ULONG largest_info_buffer_bytes = 16u << 20;

// What the parent location query answers: the parent's path when it was found
// (ParentResolved), else the paths the platform searched for it, in its order.
struct ParentLocation {
  bool resolved = false;
  std::vector<std::string> paths;
};

// How an open asks for the disk: read-only or read-write, or for its information only
// (GetInfoOnly: no attach, no change of state, but allowed while a running virtual machine holds
// the image).
enum class OpenMode { read_only, read_write, info_only };

class VirtualDisk {
 public:
  // OpenVirtualDisk with the type left to the platform, access mask 0, flags 0 and version-3
  // parameters carrying the read-only choice (and GetInfoOnly for an information-only open).
  static std::expected<VirtualDisk, VirtualDiskError> open(VirtDiskApi& api, std::string_view path,
                                                           bool read_only);
  static std::expected<VirtualDisk, VirtualDiskError> open(VirtDiskApi& api, std::string_view path, OpenMode mode);

  VirtualDisk(const VirtualDisk&) = delete;
  VirtualDisk& operator=(const VirtualDisk&) = delete;
  VirtualDisk(VirtualDisk&& other) noexcept;
  VirtualDisk& operator=(VirtualDisk&& other) noexcept;
  ~VirtualDisk();  // closes the handle, which also ends an attachment

  // The whole buffer of the last, successful call; grows while the platform asks for more room
  // (a call that asks for no more than it had fails with ERROR_INSUFFICIENT_BUFFER).
  std::expected<InfoBuffer, VirtualDiskError> get_information(std::uint32_t version) const;
  std::expected<std::uint64_t, VirtualDiskError> get_virtual_size() const;
  // The first path of the parent location buffer.
  std::expected<std::string, CallError> get_parent_location() const;
  // The whole parent location buffer, with ParentResolved.
  std::expected<ParentLocation, CallError> get_parent_paths() const;
  std::expected<RctInfo, CallError> get_change_tracking_state() const;
  std::expected<void, VirtualDiskError> set_change_tracking_state(bool enabled);
  // Every range changed since the id in [offset, offset + length), in the platform's order, in
  // calls of at most 100 ranges, each from where the last one's processed length ended.
  std::expected<RangeList, VirtualDiskError> query_changes(std::string_view change_tracking_id,
                                                           std::uint64_t offset, std::uint64_t length) const;
  // Read-only, no drive letter, for as long as this handle stays open.
  std::expected<void, VirtualDiskError> attach();
  std::expected<std::string, CallError> get_physical_path() const;

 private:
  VirtualDisk(VirtDiskApi& api, HANDLE handle) : api_(&api), handle_(handle), open_(true) {}
  void close();

  VirtDiskApi* api_;
  HANDLE handle_;
  bool open_;
};

}  // namespace vdiskd::platform::virtdisk
