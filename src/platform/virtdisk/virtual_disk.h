#pragma once
// The owner of one open virtual disk handle and the operations the endpoints run on it, each a
// thin wrapper around one platform call with fixed parameter values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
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

class VirtualDisk {
 public:
  // OpenVirtualDisk with the type left to the platform, access mask 0, flags 0 and version-3
  // parameters carrying the read-only choice.
  static std::expected<VirtualDisk, VirtualDiskError> open(VirtDiskApi& api, std::string_view path,
                                                           bool read_only);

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
