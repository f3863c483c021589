/*
 * Opens virtual disks through a PortableApi and holds each handle in an owner that closes it once,
 * so a test that returns early leaks nothing. The handle then goes to the query functions by
 * get(). All queries that read state pass through get_information, which repeats the call with a
 * larger buffer when asked to; tracking_state and query_changes build on it. The PortableApi must
 * outlive the handles opened from it, because they keep a pointer to it.
 */
#pragma once
// Helpers of the portable suite, over the qemu-made images of support/qemu_images.h: a handle
// owner over PortableApi, and the information and change queries as a VirtDisk client runs them.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_codes.h"
#include "platform/portable/portable_api.h"
#include "platform/virtdisk.h"
#include "platform/wide_text.h"
#include "support/open_descriptors.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"

namespace vdiskd::testing {

namespace vp = vdiskd::platform;
using vp::portable::PortableApi;

// One VirtDisk handle, closed when the owner goes.
class Handle {
 public:
  Handle(PortableApi& api, vp::HANDLE h) : api_(&api), h_(h) {}
  // The source is left null, so its destructor closes nothing and the handle has one owner.
  Handle(Handle&& other) noexcept : api_(other.api_), h_(std::exchange(other.h_, nullptr)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    // The member is already null when CloseHandle runs, so a second reset, or the destructor after
    // an explicit reset, does nothing.
    if (h_ != nullptr) api_->CloseHandle(std::exchange(h_, nullptr));
  }
  vp::HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  PortableApi* api_;
  vp::HANDLE h_;
};

struct Opened {
  vp::DWORD code;
  Handle handle;
};

inline Opened open_disk(PortableApi& api, const std::filesystem::path& p, bool read_only, bool info_only = false) {
  vp::VIRTUAL_STORAGE_TYPE type{vp::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN, vp::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
  vp::OPEN_VIRTUAL_DISK_PARAMETERS parameters{};
  parameters.Version = vp::OPEN_VIRTUAL_DISK_VERSION_3;
  parameters.Version3.ReadOnly = read_only ? vp::TRUE : vp::FALSE;
  parameters.Version3.GetInfoOnly = info_only ? vp::TRUE : vp::FALSE;
  std::u16string wide = vp::to_wide(p.string());
  vp::HANDLE h = nullptr;
  vp::DWORD rc = api.OpenVirtualDisk(&type, wide.c_str(), vp::VIRTUAL_DISK_ACCESS_NONE, vp::OPEN_VIRTUAL_DISK_FLAG_NONE,
                                     &parameters, &h);
  // A failed open yields an empty Handle whatever was written to h, so nothing is closed for it
  // and it tests false.
  return Opened{rc, Handle(api, rc == vp::ERROR_SUCCESS ? h : nullptr)};
}

// The information query with the buffer growth a client runs.
struct Information {
  vp::DWORD code = 0;
  std::vector<std::byte> buffer;
  int calls = 0;
  std::vector<vp::ULONG> sizes_asked;  // the size the platform wrote back on each growth answer

  // Offsets count from the start of the structure, version field included. The buffer is filled
  // only on success, so check code before reading; nothing here checks the range.
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, buffer.data() + at, 4);
    return v;
  }
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t v;
    std::memcpy(&v, buffer.data() + at, 8);
    return v;
  }
  // The units from byte `at` to the end of the buffer.
  std::u16string units(std::size_t at) const {
    // The offset must not exceed the buffer size, or the unsigned subtraction wraps. An odd last
    // byte is dropped.
    std::u16string out((buffer.size() - at) / 2, u'\0');
    std::memcpy(out.data(), buffer.data() + at, out.size() * 2);
    return out;
  }
  // Stops at the first zero unit: from a list of strings it gives the first one alone.
  std::string text(std::size_t at) const {
    std::u16string all = units(at);
    return vp::from_wide(vp::wide_until_nul(all.data(), all.size())).value_or("<bad utf-16>");
  }
};

// Each ERROR_INSUFFICIENT_BUFFER answer sets the size of the next attempt. One growth gives calls
// == 2 and one entry in sizes_asked. The eighth call is the last, and its code is returned even if
// it still asks for more.
inline Information get_information(PortableApi& api, vp::HANDLE h, vp::ULONG version) {
  Information out;
  vp::ULONG size = sizeof(vp::GET_VIRTUAL_DISK_INFO);
  for (;;) {
    std::vector<std::byte> buffer(size);  // a fresh zero-filled buffer for every attempt
    std::uint32_t v = version;
    std::memcpy(buffer.data(), &v, 4);
    ++out.calls;
    vp::ULONG asked = size;
    out.code = api.GetVirtualDiskInformation(h, &asked, reinterpret_cast<vp::GET_VIRTUAL_DISK_INFO*>(buffer.data()),
                                             nullptr);
    if (out.code == vp::ERROR_INSUFFICIENT_BUFFER && out.calls < 8) {
      out.sizes_asked.push_back(asked);
      size = asked;
      continue;
    }
    if (out.code == vp::ERROR_SUCCESS) out.buffer = std::move(buffer);
    return out;
  }
}

struct TrackingInfo {
  vp::DWORD code = 0;
  bool enabled = false;
  bool newer_changes = false;
  std::string id;
};

inline TrackingInfo tracking_state(PortableApi& api, vp::HANDLE h) {
  Information info = get_information(api, h, vp::GET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE);
  if (info.code != vp::ERROR_SUCCESS) return TrackingInfo{info.code, false, false, {}};
  return TrackingInfo{0, info.u32(8) != 0, info.u32(12) != 0, info.text(vp::most_recent_id_offset)};
}

inline vp::DWORD set_tracking(PortableApi& api, vp::HANDLE h, bool enabled) {
  vp::SET_VIRTUAL_DISK_INFO info{};
  info.Version = vp::SET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE;
  info.ChangeTrackingEnabled = enabled ? vp::TRUE : vp::FALSE;
  return api.SetVirtualDiskInformation(h, &info);
}

struct Range {
  std::uint64_t offset, length;
  friend bool operator==(const Range&, const Range&) = default;
};

struct Changes {
  vp::DWORD code = 0;
  std::vector<Range> ranges;
  int calls = 0;
};

// Every changed range of the whole disk since `id`, in batches of at most `batch` ranges.
inline Changes query_changes(PortableApi& api, vp::HANDLE h, const std::string& id, vp::ULONG batch = 100) {
  // The size query comes first because it bounds the walk below; if it fails, its code is returned
  // with calls at 0.
  Changes out;
  Information size = get_information(api, h, vp::GET_VIRTUAL_DISK_INFO_SIZE);
  if (size.code != 0) return Changes{size.code, {}, 0};
  const std::uint64_t total = size.u64(8);
  std::u16string wide = vp::to_wide(id);
  std::vector<vp::QUERY_CHANGES_VIRTUAL_DISK_RANGE> array(batch);
  std::uint64_t offset = 0;
  do {
    vp::ULONG count = batch;
    vp::ULONG64 processed = 0;
    ++out.calls;
    out.code = api.QueryChangesVirtualDisk(h, wide.c_str(), offset, total - offset,
                                           vp::QUERY_CHANGES_VIRTUAL_DISK_FLAG_NONE, array.data(), &count, &processed);
    if (out.code != 0) return Changes{out.code, {}, out.calls};
    // These answers would break the loop: a count above the batch reads past the array, zero
    // progress never ends, and progress past the end makes total - offset wrap.
    if (count > batch || processed == 0 || processed > total - offset) return Changes{0xFFFFFFFF, {}, out.calls};
    for (vp::ULONG i = 0; i < count; ++i) out.ranges.push_back({array[i].ByteOffset, array[i].ByteLength});
    // Progress follows the processed length, not the ranges returned. On a 64 MiB disk, a first
    // call that processes 40 MiB is followed by one at 40 MiB for the remaining 24 MiB.
    offset += processed;
  } while (offset < total);
  return out;
}

inline constexpr std::uint64_t kib = 1024;
inline constexpr std::uint64_t mib = 1024 * kib;

}  // namespace vdiskd::testing
