/*
 * Answers the Windows virtual disk and file calls from the portable image readers. OpenVirtualDisk
 * makes a DiskHandle that owns an image and its change tracker; AttachVirtualDisk moves the image
 * into a shared Attachment under a device name, which CreateFileW looks up to make DeviceHandles
 * for seeking and reading. Once attached, calls that use the image hold the attachment's
 * read_mutex. The virtual disk calls return their code directly, while the file calls return a
 * handle or BOOL and leave the code in last_error for GetLastError.
 */
#include "platform/portable/portable_api.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_codes.h"
#include "platform/portable/handles.h"
#include "platform/wide_text.h"

namespace vdiskd::platform::portable {

namespace {

// One per thread, as on Windows, so a failure on one thread does not overwrite the code another is
// about to fetch. The file calls set it on success as well.
thread_local DWORD last_error = ERROR_SUCCESS;

// The whole structure with its union, not just the Version field: the least buffer
// GetVirtualDiskInformation accepts for any version.
constexpr ULONG info_header_size = sizeof(GET_VIRTUAL_DISK_INFO);
constexpr ULONG ERROR_INVALID_NAME = 123;
constexpr ULONG ERROR_VIRTDISK_PROVIDER_NOT_FOUND = 0xC03A0014;
constexpr ULONG ERROR_INTERNAL_ERROR = 1359;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// GUID has no padding between its fields, so comparing the bytes compares the values.
bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// A HANDLE holds a HandleObject pointer, so it is cast back to that base first and to the derived
// type only once `kind` agrees. Null and INVALID_HANDLE_VALUE are ruled out before `kind` is read,
// since neither points at an object.
DiskHandle* as_disk(HANDLE h) {
  auto* object = static_cast<HandleObject*>(h);
  if (object == nullptr || h == INVALID_HANDLE_VALUE || object->kind != HandleObject::Kind::disk) return nullptr;
  return static_cast<DiskHandle*>(object);
}

DeviceHandle* as_device(HANDLE h) {
  auto* object = static_cast<HandleObject*>(h);
  if (object == nullptr || h == INVALID_HANDLE_VALUE || object->kind != HandleObject::Kind::device)
    return nullptr;
  return static_cast<DeviceHandle*>(object);
}

// Lets a BOOL call record its code and return FALSE in one statement.
BOOL fail(DWORD code) {
  last_error = code;
  return FALSE;
}

// Callers are C-shaped: nothing may be thrown through these calls. What escapes the readers
// (an allocation, above all) becomes a code.
DWORD code_of_current_exception() noexcept {
  // The bare throw rethrows the exception being handled, so this may only be called from inside a
  // catch block; elsewhere it would end the process.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// An attached disk's image is shared with its device handles, which may read on other threads.
std::unique_lock<std::mutex> lock_image(DiskHandle& disk) {
  // Before attachment the result owns no mutex and locks nothing: no device handle can reach the
  // image yet. The caller must keep the returned lock for as long as it uses the image.
  return disk.attachment ? std::unique_lock(disk.attachment->read_mutex) : std::unique_lock<std::mutex>();
}

// Writes a variable-size information record: the header fields and the wide text after them,
// or the size needed when the caller's buffer is too small.
DWORD put_record(ULONG* size, GET_VIRTUAL_DISK_INFO* info, ULONG* size_used, ULONG text_offset,
                 const std::u16string& units) {
  // Counted in 64 bits so that a long text cannot wrap the ULONG. A path of 5 UTF-16 units and its
  // NUL takes 12 bytes after text_offset.
  std::uint64_t needed64 = text_offset + static_cast<std::uint64_t>(units.size()) * sizeof(char16_t);
  // A short text may end inside the structure. The size asked for is still at least
  // info_header_size, so a retry with exactly that size passes the caller's first check.
  needed64 = std::max<std::uint64_t>(needed64, info_header_size);
  if (needed64 > std::numeric_limits<ULONG>::max()) return ERROR_INSUFFICIENT_BUFFER;
  auto needed = static_cast<ULONG>(needed64);
  if (*size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // The text goes in without touching the other fields; callers fill those in only after success,
  // so a buffer that is too small keeps its contents.
  std::memcpy(reinterpret_cast<char*>(info) + text_offset, units.data(), units.size() * sizeof(char16_t));
  if (size_used) *size_used = needed;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD PortableApi::OpenVirtualDisk(VIRTUAL_STORAGE_TYPE* type, PCWSTR path, VIRTUAL_DISK_ACCESS_MASK,
                                   OPEN_VIRTUAL_DISK_FLAG flags, OPEN_VIRTUAL_DISK_PARAMETERS* parameters,
                                   HANDLE* handle) {
  try {
    // Arguments are checked before any file is touched, and *handle is written only on success.
    if (type == nullptr || path == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
    if (type->DeviceId != VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN && type->DeviceId != VIRTUAL_STORAGE_TYPE_DEVICE_VHD &&
        type->DeviceId != VIRTUAL_STORAGE_TYPE_DEVICE_VHDX)
      return ERROR_VIRTDISK_PROVIDER_NOT_FOUND;
    // An all-zero vendor is accepted beside Microsoft's. The device id is only checked for being a
    // known one: the format itself is recognised from the file's content.
    static constexpr GUID unknown_vendor{};
    if (!same_guid(type->VendorId, VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT) && !same_guid(type->VendorId, unknown_vendor))
      return ERROR_VIRTDISK_PROVIDER_NOT_FOUND;
    if (flags != OPEN_VIRTUAL_DISK_FLAG_NONE) return ERROR_NOT_SUPPORTED;

    // Without parameters the disk is opened read-only with its parents. Versions 2 and 3 carry the
    // same two switches, and version 1 leaves these defaults alone.
    OpenOptions options;
    if (parameters != nullptr) {
      switch (parameters->Version) {
        case OPEN_VIRTUAL_DISK_VERSION_1:
          break;
        case OPEN_VIRTUAL_DISK_VERSION_2:
          options.writable = parameters->Version2.ReadOnly == FALSE;
          options.info_only = parameters->Version2.GetInfoOnly != FALSE;
          break;
        case OPEN_VIRTUAL_DISK_VERSION_3:
          options.writable = parameters->Version3.ReadOnly == FALSE;
          options.info_only = parameters->Version3.GetInfoOnly != FALSE;
          break;
        default:
          return ERROR_INVALID_PARAMETER;
      }
    }
    // An information-only open is never writable, whatever ReadOnly says, so
    // SetVirtualDiskInformation refuses such a handle.
    if (options.info_only) options.writable = false;

    auto text = from_wide(wide_until_nul(path, std::numeric_limits<std::size_t>::max()));
    if (!text) return ERROR_INVALID_NAME;
    std::filesystem::path disk_path(*text);
    auto image = open_image(disk_path, options);
    if (!image) return image.error();

    auto disk = std::make_unique<DiskHandle>();
    disk->path = disk_path;
    disk->writable = options.writable;
    disk->info_only = options.info_only;
    disk->image = std::move(*image);
    // Built after the image has moved into the handle, because it is given a reference to it.
    // Attaching later moves only the owning pointer; the Image object stays at the same address.
    disk->tracker = std::make_unique<ChangeTracker>(disk_path, *disk->image);
    *handle = static_cast<HandleObject*>(disk.release());
    return ERROR_SUCCESS;
  } catch (...) {
    return code_of_current_exception();
  }
}

DWORD PortableApi::GetVirtualDiskInformation(HANDLE h, ULONG* size, GET_VIRTUAL_DISK_INFO* info,
                                             ULONG* size_used) {
  try {
    DiskHandle* disk = as_disk(h);
    if (disk == nullptr) return ERROR_INVALID_HANDLE;
    if (size == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
    // Checked before info->Version is read, so the switch below does not look into a buffer too
    // small to hold the structure.
    if (*size < info_header_size) {
      *size = info_header_size;
      return ERROR_INSUFFICIENT_BUFFER;
    }
    // Held until return, since the parent location and the tracker's state are read from the
    // shared image's data too.
    auto image_guard = lock_image(*disk);
    Image& image = disk->disk_image();
    switch (info->Version) {
      case GET_VIRTUAL_DISK_INFO_SIZE:
        info->Size.VirtualSize = image.virtual_size();
        info->Size.PhysicalSize = image.physical_size();
        info->Size.BlockSize = image.block_size();
        info->Size.SectorSize = image.logical_sector_size();
        if (size_used) *size_used = info_header_size;
        return ERROR_SUCCESS;

      case GET_VIRTUAL_DISK_INFO_PARENT_LOCATION: {
        const ParentLocation* parent = image.parent_location();
        // Null means the image has no parent, which is an error of disk type here and not an empty
        // answer.
        if (parent == nullptr) return ERROR_VHD_INVALID_TYPE;
        // Resolved: the parent's path. Not resolved: every stored locator path, one after another.
        std::u16string units;
        if (parent->resolved) {
          units = to_wide(parent->resolved_path);
          units.push_back(0);
        } else {
          // Each path ends in a NUL and one more NUL ends the list: "a" and "b" become a, 0, b, 0,
          // 0, five units. With no stored path the list is a single NUL.
          for (const std::string& p : parent->locator_paths) {
            units += to_wide(p);
            units.push_back(0);
          }
          units.push_back(0);
        }
        DWORD rc = put_record(size, info, size_used, parent_location_buffer_offset, units);
        if (rc == ERROR_SUCCESS) info->ParentLocation.ParentResolved = parent->resolved ? TRUE : FALSE;
        return rc;
      }

      case GET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE: {
        // The kept answer is taken out at once, so it serves one retry, and is put back below only
        // if the buffer is again too small. A caller that asks for the size first and then for the
        // record thus causes one state read.
        std::optional<TrackingState> state = std::exchange(disk->state_awaiting_room, std::nullopt);
        if (!state) {
          auto read = disk->tracker->state();
          if (!read) return read.error();
          state = std::move(*read);
        }
        std::u16string units = to_wide(state->most_recent_id);
        units.push_back(0);
        DWORD rc = put_record(size, info, size_used, most_recent_id_offset, units);
        if (rc == ERROR_SUCCESS) {
          info->ChangeTrackingState.Enabled = state->enabled ? TRUE : FALSE;
          info->ChangeTrackingState.NewerChanges = state->newer_changes ? TRUE : FALSE;
        } else if (rc == ERROR_INSUFFICIENT_BUFFER) {
          disk->state_awaiting_room = std::move(state);
        }
        return rc;
      }

      default:
        return ERROR_INVALID_PARAMETER;
    }
  } catch (...) {
    return code_of_current_exception();
  }
}

DWORD PortableApi::SetVirtualDiskInformation(HANDLE h, SET_VIRTUAL_DISK_INFO* info) {
  try {
    DiskHandle* disk = as_disk(h);
    if (disk == nullptr) return ERROR_INVALID_HANDLE;
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    if (info->Version != SET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE) return ERROR_NOT_SUPPORTED;
    // Switching tracking needs a handle opened for writing; the test comes before the lock and
    // before the tracker is asked for anything.
    if (!disk->writable) return ERROR_ACCESS_DENIED;
    auto image_guard = lock_image(*disk);
    auto done = disk->tracker->set_enabled(info->ChangeTrackingEnabled != FALSE);
    return done ? ERROR_SUCCESS : done.error();
  } catch (...) {
    return code_of_current_exception();
  }
}

DWORD PortableApi::QueryChangesVirtualDisk(HANDLE h, PCWSTR id, ULONG64 offset, ULONG64 length,
                                           QUERY_CHANGES_VIRTUAL_DISK_FLAG flags,
                                           QUERY_CHANGES_VIRTUAL_DISK_RANGE* ranges, ULONG* range_count,
                                           ULONG64* processed_length) {
  try {
    DiskHandle* disk = as_disk(h);
    if (disk == nullptr) return ERROR_INVALID_HANDLE;
    // *range_count is the room in `ranges` on entry and the number filled on return. Zero room is
    // refused, as no change could be reported.
    if (id == nullptr || ranges == nullptr || range_count == nullptr || processed_length == nullptr ||
        *range_count == 0 || flags != QUERY_CHANGES_VIRTUAL_DISK_FLAG_NONE)
      return ERROR_INVALID_PARAMETER;
    auto image_guard = lock_image(*disk);
    const std::uint64_t size = disk->disk_image().virtual_size();
    // Written as a subtraction so that offset + length cannot wrap. On a disk of 100 bytes, offset
    // 90 with length 20 fails because 20 exceeds the 10 left.
    if (offset > size || length > size - offset) return ERROR_INVALID_PARAMETER;
    auto text = from_wide(wide_until_nul(id, std::numeric_limits<std::size_t>::max()));
    // An id that does not convert to text gets the code for missing tracking information, not the
    // one for a bad parameter.
    if (!text) return ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION;
    // The room is passed on as the limit, and the copy below relies on it: it writes every range
    // of the batch without checking the count again. processed_length tells the caller how far the
    // answer reaches.
    auto batch = disk->tracker->query(*text, offset, length, *range_count);
    if (!batch) return batch.error();
    ULONG n = 0;
    for (const ChangedRange& r : batch->ranges) {
      ranges[n].ByteOffset = r.offset;
      ranges[n].ByteLength = r.length;
      ranges[n].Reserved = 0;
      ++n;
    }
    *range_count = n;
    *processed_length = batch->processed_length;
    return ERROR_SUCCESS;
  } catch (...) {
    return code_of_current_exception();
  }
}

DWORD PortableApi::AttachVirtualDisk(HANDLE h, PSECURITY_DESCRIPTOR, ATTACH_VIRTUAL_DISK_FLAG flags, ULONG,
                                     ATTACH_VIRTUAL_DISK_PARAMETERS* parameters, OVERLAPPED* overlapped) {
  try {
    DiskHandle* disk = as_disk(h);
    if (disk == nullptr) return ERROR_INVALID_HANDLE;
    if (parameters == nullptr || parameters->Version != ATTACH_VIRTUAL_DISK_VERSION_1) return ERROR_INVALID_PARAMETER;
    // Only what the service needs: a read-only attachment that ends with the handle.
    constexpr ATTACH_VIRTUAL_DISK_FLAG supported =
        ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY | ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER;
    // The read-only flag is required, not just allowed, and any bit outside `supported` is
    // refused. An OVERLAPPED is refused because the call finishes before it returns.
    if ((flags & ~supported) != 0 || (flags & ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY) == 0 || overlapped != nullptr)
      return ERROR_NOT_SUPPORTED;
    // A handle attaches at most once, and one opened for information only has no opened parents to
    // read from.
    if (disk->info_only || disk->attachment) return ERROR_VHD_INVALID_STATE;
    auto attachment = std::make_shared<Attachment>();
    // The image is in place before the name is registered, because from then on CreateFileW on
    // another thread can find the attachment. From here disk_image() goes through the attachment.
    attachment->image = std::move(disk->image);
    attachment->device_name = register_attachment(attachment);
    disk->attachment = std::move(attachment);
    return ERROR_SUCCESS;
  } catch (...) {
    return code_of_current_exception();
  }
}

DWORD PortableApi::GetVirtualDiskPhysicalPath(HANDLE h, ULONG* size_in_bytes, PWSTR path) {
  try {
    DiskHandle* disk = as_disk(h);
    if (disk == nullptr) return ERROR_INVALID_HANDLE;
    if (size_in_bytes == nullptr || path == nullptr) return ERROR_INVALID_PARAMETER;
    if (!disk->attachment) return ERROR_VHD_INVALID_STATE;
    std::u16string units = to_wide(disk->attachment->device_name);
    units.push_back(0);
    // In bytes with the NUL counted: a name of 10 units needs 22. Too small a buffer gets this
    // number back and no partial name.
    auto needed = static_cast<ULONG>(units.size() * sizeof(char16_t));
    if (*size_in_bytes < needed) {
      *size_in_bytes = needed;
      return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(path, units.data(), needed);
    return ERROR_SUCCESS;
  } catch (...) {
    return code_of_current_exception();
  }
}

HANDLE PortableApi::CreateFileW(PCWSTR name, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition,
                                DWORD, HANDLE) {
  try {
    if (name == nullptr) {
      last_error = ERROR_INVALID_PARAMETER;
      return INVALID_HANDLE_VALUE;
    }
    // Only the devices of our own attachments: this is no general way to open host files.
    auto text = from_wide(wide_until_nul(name, std::numeric_limits<std::size_t>::max()));
    // A name that does not convert is treated like an unknown one, so both end in
    // ERROR_FILE_NOT_FOUND. Names are looked up before access and disposition are judged.
    std::shared_ptr<Attachment> attachment = text ? find_attachment(*text) : nullptr;
    if (!attachment || !attachment->attached.load()) {
      last_error = ERROR_FILE_NOT_FOUND;
      return INVALID_HANDLE_VALUE;
    }
    // Attachments are read-only, so any access bit besides GENERIC_READ is refused; an access of 0
    // passes.
    if ((access & ~GENERIC_READ) != 0) {
      last_error = ERROR_ACCESS_DENIED;
      return INVALID_HANDLE_VALUE;
    }
    if (disposition != OPEN_EXISTING) {
      last_error = ERROR_INVALID_PARAMETER;
      return INVALID_HANDLE_VALUE;
    }
    auto device = std::make_unique<DeviceHandle>();
    // The shared reference keeps the Attachment in memory after the disk handle is closed. Whether
    // it may still be read is a separate matter, told by `attached`.
    device->attachment = std::move(attachment);
    last_error = ERROR_SUCCESS;
    return static_cast<HandleObject*>(device.release());
  } catch (...) {
    last_error = code_of_current_exception();
    return INVALID_HANDLE_VALUE;
  }
}

BOOL PortableApi::SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
  DeviceHandle* device = as_device(h);
  if (device == nullptr) return fail(ERROR_INVALID_HANDLE);
  std::int64_t base = 0;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT:
      base = static_cast<std::int64_t>(device->position);
      break;
    // The only base that needs the image, hence the lock and the check that the disk is still
    // attached.
    case FILE_END: {
      std::lock_guard lock(device->attachment->read_mutex);
      if (!device->attachment->attached.load() || !device->attachment->image)
        return fail(ERROR_DEVICE_NOT_CONNECTED);
      base = static_cast<std::int64_t>(device->attachment->image->virtual_size());
      break;
    }
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  // Offsets are unsigned 64-bit on the wire; positions past 2^63 cannot be expressed.
  std::int64_t target = 0;
  // On a disk of 1000 bytes, FILE_END with -100 gives 900. A sum that overflows or falls below
  // zero fails and leaves the position as it was. A target past the end is accepted, and ReadFile
  // then delivers nothing there.
  if (__builtin_add_overflow(base, distance.QuadPart, &target) || target < 0) return fail(ERROR_NEGATIVE_SEEK);
  device->position = static_cast<std::uint64_t>(target);
  if (new_position) new_position->QuadPart = target;
  last_error = ERROR_SUCCESS;
  return TRUE;
}

BOOL PortableApi::ReadFile(HANDLE h, void* buffer, DWORD to_read, DWORD* bytes_read, OVERLAPPED* overlapped) {
  try {
    DeviceHandle* device = as_device(h);
    if (device == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Reads are synchronous only. A null buffer is accepted when nothing is asked for.
    if (overlapped != nullptr || (buffer == nullptr && to_read > 0)) return fail(ERROR_INVALID_PARAMETER);
    // Cleared before anything is read, so a read that fails later reports 0 bytes.
    if (bytes_read) *bytes_read = 0;
    Attachment& attachment = *device->attachment;
    std::lock_guard lock(attachment.read_mutex);
    // Tested under the lock, which is then held through the read, so two device handles of one
    // attachment take turns on the image.
    if (!attachment.attached.load() || !attachment.image) return fail(ERROR_DEVICE_NOT_CONNECTED);
    const std::uint64_t size = attachment.image->virtual_size();
    // Reading at or past the end of the disk delivers nothing, like the end of a file.
    std::uint64_t n = device->position >= size ? 0 : std::min<std::uint64_t>(to_read, size - device->position);
    // With 1000 bytes, position 900 and to_read 512, n is 100 and the next call gets 0 with TRUE.
    // The position moves only after a successful read, so a failed one can be repeated from the
    // same place.
    if (n > 0) {
      auto done = attachment.image->read(device->position, std::span(static_cast<std::byte*>(buffer), n));
      if (!done) return fail(done.error());
      device->position += n;
    }
    if (bytes_read) *bytes_read = static_cast<DWORD>(n);
    last_error = ERROR_SUCCESS;
    return TRUE;
  } catch (...) {
    return fail(code_of_current_exception());
  }
}

BOOL PortableApi::CloseHandle(HANDLE h) {
  auto* object = static_cast<HandleObject*>(h);
  if (object == nullptr || h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  // The kind is checked before the delete, so an object with neither mark is refused. The virtual
  // destructor then runs the one of the actual handle type.
  if (object->kind != HandleObject::Kind::disk && object->kind != HandleObject::Kind::device)
    return fail(ERROR_INVALID_HANDLE);
  delete object;
  last_error = ERROR_SUCCESS;
  return TRUE;
}

DWORD PortableApi::GetLastError() { return last_error; }

}  // namespace vdiskd::platform::portable
