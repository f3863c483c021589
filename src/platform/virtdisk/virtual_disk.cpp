#include "platform/virtdisk/virtual_disk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/error_codes.h"
#include "platform/wide_text.h"

namespace vdiskd::platform::virtdisk {

namespace {

std::expected<std::string, CallError> decode(std::u16string_view wide) {
  auto text = from_wide(wide);
  if (!text) return std::unexpected(CallError{UndecodableText{}});
  return std::move(*text);
}

}  // namespace

std::expected<VirtualDisk, VirtualDiskError> VirtualDisk::open(VirtDiskApi& api, std::string_view path,
                                                               bool read_only) {
  return open(api, path, read_only ? OpenMode::read_only : OpenMode::read_write);
}

std::expected<VirtualDisk, VirtualDiskError> VirtualDisk::open(VirtDiskApi& api, std::string_view path, OpenMode mode) {
  const bool read_only = mode != OpenMode::read_write;
  VIRTUAL_STORAGE_TYPE type{};
  type.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN;
  type.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
  OPEN_VIRTUAL_DISK_PARAMETERS parameters;
  std::memset(&parameters, 0, sizeof parameters);
  parameters.Version = OPEN_VIRTUAL_DISK_VERSION_3;
  parameters.Version3.GetInfoOnly = mode == OpenMode::info_only ? TRUE : FALSE;
  parameters.Version3.ReadOnly = read_only ? TRUE : FALSE;
  const std::u16string wide_path = to_wide(path);
  HANDLE handle = nullptr;
  DWORD result = api.OpenVirtualDisk(&type, wide_path.c_str(), VIRTUAL_DISK_ACCESS_NONE,
                                     OPEN_VIRTUAL_DISK_FLAG_NONE, &parameters, &handle);
  if (result != ERROR_SUCCESS) return std::unexpected(VirtualDiskError{result});
  return VirtualDisk(api, handle);
}

// Takes over the open flag along with the handle: the source keeps the handle value but is marked
// closed, so its destructor leaves the handle alone.
VirtualDisk::VirtualDisk(VirtualDisk&& other) noexcept
    : api_(other.api_), handle_(other.handle_), open_(std::exchange(other.open_, false)) {}

VirtualDisk& VirtualDisk::operator=(VirtualDisk&& other) noexcept {
  // Without this test a self-move would close the handle and then keep using it.
  if (this != &other) {
    close();
    api_ = other.api_;
    handle_ = other.handle_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

VirtualDisk::~VirtualDisk() { close(); }

void VirtualDisk::close() {
  if (!open_) return;
  open_ = false;
  (void)api_->CloseHandle(handle_);  // nothing to do about a failed close
}

std::expected<InfoBuffer, VirtualDiskError> VirtualDisk::get_information(std::uint32_t version) const {
  ULONG size = version == GET_VIRTUAL_DISK_INFO_SIZE ? ULONG{sizeof(GET_VIRTUAL_DISK_INFO)} : text_info_buffer_bytes;
  for (;;) {
    InfoBuffer buffer(size);
    buffer.info()->Version = static_cast<GET_VIRTUAL_DISK_INFO_VERSION>(version);
    ULONG size_in_out = size;
    DWORD result = api_->GetVirtualDiskInformation(handle_, &size_in_out, buffer.info(), nullptr);
    if (result == ERROR_SUCCESS) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(VirtualDiskError{result});
    if (size_in_out > size) {
      size = size_in_out;
      continue;
    }
    // No size written back: twice the room, while that stays within reason.
    if (size >= largest_info_buffer_bytes) return std::unexpected(VirtualDiskError{result});
    size = std::min(size * 2, largest_info_buffer_bytes);
  }
}

std::expected<std::uint64_t, VirtualDiskError> VirtualDisk::get_virtual_size() const {
  auto buffer = get_information(GET_VIRTUAL_DISK_INFO_SIZE);
  if (!buffer) return std::unexpected(buffer.error());
  return static_cast<std::uint64_t>(buffer->info()->Size.VirtualSize);
}

std::expected<std::string, CallError> VirtualDisk::get_parent_location() const {
  auto buffer = get_information(GET_VIRTUAL_DISK_INFO_PARENT_LOCATION);
  if (!buffer) return std::unexpected(CallError{buffer.error()});
  return decode(buffer->wide_from(parent_location_buffer_offset));
}

std::expected<ParentLocation, CallError> VirtualDisk::get_parent_paths() const {
  auto buffer = get_information(GET_VIRTUAL_DISK_INFO_PARENT_LOCATION);
  if (!buffer) return std::unexpected(CallError{buffer.error()});
  ParentLocation location;
  location.resolved = buffer->info()->ParentLocation.ParentResolved != FALSE;
  // Resolved: one path. Not resolved: the paths searched, each ended by a 0 unit, an empty one
  // (or the end of the buffer) after the last.
  std::size_t at = parent_location_buffer_offset;
  do {
    const std::u16string_view units = buffer->wide_from(at);
    if (units.empty() && !location.paths.empty()) break;
    auto path = decode(units);
    if (!path) return std::unexpected(path.error());
    location.paths.push_back(std::move(*path));
    at += (units.size() + 1) * 2;
  } while (!location.resolved && at < buffer->size());
  return location;
}

std::expected<RctInfo, CallError> VirtualDisk::get_change_tracking_state() const {
  auto buffer = get_information(GET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE);
  if (!buffer) return std::unexpected(CallError{buffer.error()});
  auto id = decode(buffer->wide_from(most_recent_id_offset));
  if (!id) return std::unexpected(id.error());
  const auto& state = buffer->info()->ChangeTrackingState;
  return RctInfo{state.Enabled != 0, state.NewerChanges != 0, std::move(*id)};
}

std::expected<void, VirtualDiskError> VirtualDisk::set_change_tracking_state(bool enabled) {
  SET_VIRTUAL_DISK_INFO info;
  std::memset(&info, 0, sizeof info);
  info.Version = SET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE;
  info.ChangeTrackingEnabled = enabled ? TRUE : FALSE;
  DWORD result = api_->SetVirtualDiskInformation(handle_, &info);
  if (result != ERROR_SUCCESS) return std::unexpected(VirtualDiskError{result});
  return {};
}

std::expected<RangeList, VirtualDiskError> VirtualDisk::query_changes(std::string_view change_tracking_id,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t length) const {
  const std::u16string wide_id = to_wide(change_tracking_id);
  // A span past 2^64 cannot be covered: the calls would never reach its end.
  if (length > ~std::uint64_t{0} - offset) return std::unexpected(VirtualDiskError{ERROR_INVALID_DATA});
  const std::uint64_t end = offset + length;

  std::array<QUERY_CHANGES_VIRTUAL_DISK_RANGE, change_batch_size> batch{};
  RangeList ranges;
  for (;;) {
    // Both are in-out or output values of the call, so they are reset for each batch; count goes
    // in as the capacity and comes back as the number of ranges filled.
    ULONG count = change_batch_size;
    ULONG64 processed = 0;
    DWORD result = api_->QueryChangesVirtualDisk(handle_, wide_id.c_str(), offset, end - offset,
                                                 QUERY_CHANGES_VIRTUAL_DISK_FLAG_NONE, batch.data(),
                                                 &count, &processed);
    if (result != ERROR_SUCCESS) return std::unexpected(VirtualDiskError{result});
    // Checked before the loop below indexes the batch and before offset moves, so end - offset
    // cannot wrap in the next call.
    if (count > batch.size() || processed > end - offset)
      return std::unexpected(VirtualDiskError{ERROR_INVALID_DATA});
    for (ULONG i = 0; i < count; ++i) ranges.push_back({batch[i].ByteOffset, batch[i].ByteLength});
    // Progress follows the processed length, not the last range, because an unchanged tail yields
    // no range. For offset 0 and length 1000, a first call that processes 600 makes the next one
    // ask for 400 from 600.
    offset += processed;
    // Tested before the zero-progress check, so an empty span succeeds after one call that
    // processes 0.
    if (offset == end) return ranges;
    if (processed == 0) return std::unexpected(VirtualDiskError{ERROR_INVALID_DATA});
  }
}

std::expected<void, VirtualDiskError> VirtualDisk::attach() {
  ATTACH_VIRTUAL_DISK_PARAMETERS parameters;
  std::memset(&parameters, 0, sizeof parameters);
  parameters.Version = ATTACH_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.Reserved = 0;
  // The SDK's flags are an enumeration, whose | gives a plain integer.
  const auto flags =
      static_cast<ATTACH_VIRTUAL_DISK_FLAG>(ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY | ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER);
  // No permanent-lifetime flag is passed, which ties the attachment to this handle. The null
  // OVERLAPPED makes the call wait until the attach is done.
  DWORD result = api_->AttachVirtualDisk(handle_, nullptr, flags, 0, &parameters, nullptr);
  if (result != ERROR_SUCCESS) return std::unexpected(VirtualDiskError{result});
  return {};
}

std::expected<std::string, CallError> VirtualDisk::get_physical_path() const {
  std::array<char16_t, physical_path_buffer_bytes / 2> buffer{};
  ULONG size = physical_path_buffer_bytes;
  DWORD result = api_->GetVirtualDiskPhysicalPath(handle_, &size, buffer.data());
  if (result != ERROR_SUCCESS) return std::unexpected(CallError{VirtualDiskError{result}});
  return decode(wide_until_nul(buffer.data(), buffer.size()));
}

}  // namespace vdiskd::platform::virtdisk
