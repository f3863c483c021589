#pragma once
// A VirtDiskApi for the tests: it answers from a small model of one disk (size, parent
// location, change-tracking state, device bytes), replays scripted results where a test gives
// them, and records every call's arguments and the order of events. It keeps the rules Microsoft
// documents for these calls, each noted where it is modelled, so that code which breaks one fails
// here as it would on a Hyper-V host. Calls may come from several threads at once.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/virtdisk/virtdisk.h"

namespace vdiskd::testing {

#ifndef _WIN32
// Macros of the SDK on Windows, where they cannot be named with a namespace.
using platform::FALSE;
using platform::FILE_BEGIN;
using platform::INVALID_HANDLE_VALUE;
using platform::TRUE;
#endif

class ScriptedPlatform final : public platform::VirtDiskApi {
 public:
  using DWORD = platform::DWORD;
  using ULONG = platform::ULONG;
  using HANDLE = platform::HANDLE;

  struct OpenCall {
    platform::VIRTUAL_STORAGE_TYPE type;
    std::u16string path;  // up to and including the 0 unit
    platform::VIRTUAL_DISK_ACCESS_MASK access_mask;
    platform::OPEN_VIRTUAL_DISK_FLAG flags;
    platform::OPEN_VIRTUAL_DISK_PARAMETERS parameters;
  };
  struct InfoCall {
    ULONG size_in;
    std::vector<std::uint8_t> buffer_on_entry;  // the caller's buffer as it arrived
    bool size_used_given;
  };
  struct ChangesCall {
    std::u16string id;
    std::uint64_t offset, length;
    platform::QUERY_CHANGES_VIRTUAL_DISK_FLAG flags;
    ULONG range_count_in;
  };
  struct ChangesReply {
    DWORD result = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::uint64_t processed = 0;
  };
  struct AttachCall {
    bool security_descriptor_given;
    platform::ATTACH_VIRTUAL_DISK_FLAG flags;
    ULONG provider_flags;
    platform::ATTACH_VIRTUAL_DISK_PARAMETERS parameters;
    bool overlapped_given;
  };
  struct CreateFileCall {
    std::u16string name;
    DWORD access, share, disposition, flags;
    bool security_given, template_given;
  };

  // --- the model ------------------------------------------------------------------------
  std::uint64_t virtual_size = 1 << 20;
  // The units of ParentLocationBuffer (several paths one after the other, each ended by 0);
  // nothing: the disk has no parent.
  std::optional<std::u16string> parent_units;
  platform::BOOL rct_enabled = 0, rct_newer_changes = 0;
  std::u16string rct_id;
  std::u16string physical_path = u"\\\\.\\PhysicalDrive7";
  // The device of an attached disk holds exactly the disk's virtual size. "Physical Disks and
  // Volumes" (CreateFile) and "File Buffering": a disk device is read in whole sectors at sector
  // boundaries; a read whose offset or length is not a multiple of the sector size fails with
  // ERROR_INVALID_PARAMETER, and so does one that runs past the last sector: the disk class
  // driver never gives a short count.
  std::uint64_t device_sector_size = 512;

  // --- scripted results (0 means: answer from the model) --------------------------------
  DWORD open_result = 0;
  std::deque<DWORD> info_results;  // consumed one per GetVirtualDiskInformation call
  DWORD set_result = 0;
  std::deque<ChangesReply> changes_replies;
  DWORD attach_result = 0;
  DWORD physical_path_result = 0;
  DWORD create_file_error = 0;
  DWORD seek_error = 0;
  std::optional<std::size_t> fail_read_number;  // the n-th ReadFile (from 0) fails
  DWORD read_error = platform::ERROR_READ_FAULT;
  // Called inside AttachVirtualDisk before it answers, with no lock held: a test holds the
  // first attach there until others wait for it.
  std::function<void()> during_attach;

  // A running virtual machine's disk: the VM's worker process has the image open and attached
  // to the VM. Opening it for the host is refused as a file in use, ERROR_SHARING_VIOLATION
  // (32, "The process cannot access the file because it is being used by another process"),
  // which is what Hyper-V reports for a disk in use; a host that lets the read-only open through
  // refuses the attach the same way.
  enum class RunningVm { open_refused, attach_refused };
  void hold_by_running_vm(RunningVm where) {
    (where == RunningVm::open_refused ? open_result : attach_result) = platform::ERROR_SHARING_VIOLATION;
  }

  // --- what was seen --------------------------------------------------------------------
  std::vector<OpenCall> opens;
  std::vector<InfoCall> infos;
  std::vector<platform::SET_VIRTUAL_DISK_INFO> sets;
  std::vector<ChangesCall> changes;
  std::vector<AttachCall> attaches;
  std::vector<ULONG> physical_path_sizes;
  std::vector<CreateFileCall> create_files;
  std::vector<std::uint64_t> seeks;
  std::vector<DWORD> read_sizes;
  std::vector<std::string> events;  // "open", "attach", "close disk", "close device", ...
  std::set<HANDLE> open_handles;
  // Calls the documentation forbids that a host would not have let through, in words.
  std::vector<std::string> faults;

  // The byte the device holds at a position.
  static char device_byte(std::uint64_t at) { return static_cast<char>((at * 7 + at / 4096) & 0xFF); }

  DWORD OpenVirtualDisk(platform::VIRTUAL_STORAGE_TYPE* type, platform::PCWSTR path,
                        platform::VIRTUAL_DISK_ACCESS_MASK mask, platform::OPEN_VIRTUAL_DISK_FLAG flags,
                        platform::OPEN_VIRTUAL_DISK_PARAMETERS* parameters, HANDLE* handle) override {
    std::lock_guard lock(mutex_);
    std::u16string units(path, std::char_traits<char16_t>::length(path) + 1);
    opens.push_back({*type, units, mask, flags, *parameters});
    events.push_back("open");
    if (open_result != 0) return open_result;
    *handle = make_handle(0x1000);
    image_of_[*handle] = image_name(units);
    return 0;
  }

  DWORD GetVirtualDiskInformation(HANDLE, ULONG* size, platform::GET_VIRTUAL_DISK_INFO* info,
                                  ULONG* size_used) override {
    std::lock_guard lock(mutex_);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(info);
    infos.push_back({*size, std::vector<std::uint8_t>(raw, raw + *size), size_used != nullptr});
    events.push_back("info " + std::to_string(info->Version));
    if (!info_results.empty()) {
      DWORD scripted = info_results.front();
      info_results.pop_front();
      if (scripted != 0) return scripted;
    }
    std::vector<std::uint8_t> content = content_of(info->Version);
    if (content.empty()) return platform::ERROR_VHD_INVALID_TYPE;
    if (*size < content.size()) {
      *size = static_cast<ULONG>(content.size());
      return platform::ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(reinterpret_cast<std::uint8_t*>(info) + 4, content.data() + 4, content.size() - 4);
    return 0;
  }

  DWORD SetVirtualDiskInformation(HANDLE, platform::SET_VIRTUAL_DISK_INFO* info) override {
    std::lock_guard lock(mutex_);
    sets.push_back(*info);
    events.push_back("set");
    if (set_result != 0) return set_result;
    rct_enabled = info->ChangeTrackingEnabled;
    return 0;
  }

  DWORD QueryChangesVirtualDisk(HANDLE, platform::PCWSTR id, platform::ULONG64 offset,
                                platform::ULONG64 length, platform::QUERY_CHANGES_VIRTUAL_DISK_FLAG flags,
                                platform::QUERY_CHANGES_VIRTUAL_DISK_RANGE* ranges, ULONG* count,
                                platform::ULONG64* processed) override {
    std::lock_guard lock(mutex_);
    changes.push_back({std::u16string(id, std::char_traits<char16_t>::length(id) + 1), offset, length, flags, *count});
    events.push_back("changes");
    if (changes_replies.empty()) {  // no changes at all
      *count = 0;
      *processed = length;
      return 0;
    }
    ChangesReply reply = changes_replies.front();
    changes_replies.pop_front();
    if (reply.result != 0) return reply.result;
    std::size_t n = std::min<std::size_t>(reply.ranges.size(), *count);
    for (std::size_t i = 0; i < n; ++i) ranges[i] = {reply.ranges[i].first, reply.ranges[i].second, 0xDEAD};
    *count = static_cast<ULONG>(reply.ranges.size());  // a faulty platform may claim more
    *processed = reply.processed;
    return 0;
  }

  DWORD AttachVirtualDisk(HANDLE handle, platform::PSECURITY_DESCRIPTOR sd, platform::ATTACH_VIRTUAL_DISK_FLAG flags,
                          ULONG provider, platform::ATTACH_VIRTUAL_DISK_PARAMETERS* parameters,
                          platform::OVERLAPPED* overlapped) override {
    {
      std::lock_guard lock(mutex_);
      attaches.push_back({sd != nullptr, flags, provider, *parameters, overlapped != nullptr});
      events.push_back("attach");
    }
    if (during_attach) during_attach();
    std::lock_guard lock(mutex_);
    if (attach_result != 0) return attach_result;
    // AttachVirtualDisk: an image is attached once; while it is, attaching it again through
    // another handle is refused as the image being in use (ERROR_SHARING_VIOLATION).
    const std::u16string& image = image_of_.at(handle);
    if (attached_by_.contains(image)) return platform::ERROR_SHARING_VIOLATION;
    attached_by_[image] = handle;
    return 0;
  }

  DWORD GetVirtualDiskPhysicalPath(HANDLE, ULONG* size, platform::PWSTR path) override {
    std::lock_guard lock(mutex_);
    physical_path_sizes.push_back(*size);
    events.push_back("physical_path");
    if (physical_path_result != 0) return physical_path_result;
    std::size_t units = std::min<std::size_t>(physical_path.size(), *size / 2 - 1);
    std::memcpy(path, physical_path.data(), units * 2);
    path[units] = 0;
    return 0;
  }

  HANDLE CreateFileW(platform::PCWSTR name, DWORD access, DWORD share, platform::SECURITY_ATTRIBUTES* sa,
                     DWORD disposition, DWORD flags, HANDLE templ) override {
    std::lock_guard lock(mutex_);
    create_files.push_back({std::u16string(name, std::char_traits<char16_t>::length(name) + 1), access, share,
                            disposition, flags, sa != nullptr, templ != nullptr});
    events.push_back("create_file");
    // The disk device exists only while its image is attached.
    const DWORD error = create_file_error != 0 ? create_file_error
                        : attached_by_.empty() ? platform::ERROR_FILE_NOT_FOUND
                                               : 0;
    if (error != 0) {
      last_error_ = error;
      return INVALID_HANDLE_VALUE;
    }
    HANDLE device = make_handle(0x2000);
    position_[device] = 0;
    return device;
  }

  platform::BOOL SetFilePointerEx(HANDLE device, platform::LARGE_INTEGER distance, platform::LARGE_INTEGER* new_pointer,
                                  DWORD method) override {
    std::lock_guard lock(mutex_);
    seeks.push_back(static_cast<std::uint64_t>(distance.QuadPart));
    events.push_back("seek " + std::to_string(static_cast<std::uint64_t>(distance.QuadPart)));
    if (seek_error != 0 || method != FILE_BEGIN) {
      last_error_ = seek_error ? seek_error : platform::ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    position_.at(device) = static_cast<std::uint64_t>(distance.QuadPart);
    if (new_pointer) new_pointer->QuadPart = distance.QuadPart;
    return TRUE;
  }

  platform::BOOL ReadFile(HANDLE device, void* buffer, DWORD to_read, DWORD* read,
                          platform::OVERLAPPED*) override {
    std::lock_guard lock(mutex_);
    std::uint64_t& position = position_.at(device);
    std::size_t number = read_sizes.size();
    read_sizes.push_back(to_read);
    events.push_back("read " + std::to_string(to_read));
    if (fail_read_number && *fail_read_number == number) {
      last_error_ = read_error;
      return FALSE;
    }
    if (position % device_sector_size != 0 || to_read % device_sector_size != 0 ||
        position > virtual_size || to_read > virtual_size - position) {
      last_error_ = platform::ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    auto* out = static_cast<char*>(buffer);
    for (DWORD i = 0; i < to_read; ++i) out[i] = device_byte(position + i);
    position += to_read;
    *read = to_read;
    return TRUE;
  }

  platform::BOOL CloseHandle(HANDLE handle) override {
    std::lock_guard lock(mutex_);
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    const bool device = value >= 0x2000;
    events.push_back(device ? "close device" : "close disk");
    open_handles.erase(handle);
    position_.erase(handle);
    if (!device) {
      // Closing the handle that attached the image (without a permanent lifetime) detaches it.
      // DetachVirtualDisk: "all other open handles to the virtual disk must be closed" first.
      if (auto it = image_of_.find(handle); it != image_of_.end()) {
        auto attached = attached_by_.find(it->second);
        if (attached != attached_by_.end() && attached->second == handle) {
          if (!position_.empty()) faults.push_back("detached with a device handle open");
          attached_by_.erase(attached);
        }
        image_of_.erase(it);
      }
    }
    return TRUE;
  }

  DWORD GetLastError() override {
    std::lock_guard lock(mutex_);
    return last_error_;  // shared by all threads here; the tests read it right after a failure
  }

  std::size_t open_count() const {
    std::lock_guard lock(mutex_);
    return opens.size();
  }

  // Whether some handle has the image attached.
  bool attached() const {
    std::lock_guard lock(mutex_);
    return !attached_by_.empty();
  }

  // The bytes a test expects for a list of (offset, length), read from the model.
  std::string device_bytes(std::uint64_t offset, std::uint64_t length) const {
    std::string out;
    for (std::uint64_t i = 0; i < length && offset + i < virtual_size; ++i) out += device_byte(offset + i);
    return out;
  }

  // Windows compares file names without regard to case and takes "/" for "\\"; this model
  // knows the ASCII letters.
  static std::u16string image_name(std::u16string units) {
    if (!units.empty() && units.back() == 0) units.pop_back();
    for (char16_t& unit : units) {
      if (unit == u'/') unit = u'\\';
      if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    }
    return units;
  }

 private:
  HANDLE make_handle(std::uintptr_t base) {
    HANDLE handle = reinterpret_cast<HANDLE>(base + ++handles_made_);
    open_handles.insert(handle);
    return handle;
  }

  // The whole information record of a version, Version member included; empty: refused.
  std::vector<std::uint8_t> content_of(ULONG version) const {
    std::vector<std::uint8_t> out(32, 0);
    auto put = [&](std::size_t at, const void* p, std::size_t n) {
      if (out.size() < at + n) out.resize(at + n, 0);
      std::memcpy(out.data() + at, p, n);
    };
    auto put_units = [&](std::size_t at, const std::u16string& units) {
      std::u16string ended = units + u'\0';
      put(at, ended.data(), ended.size() * 2);
    };
    switch (version) {
      case platform::GET_VIRTUAL_DISK_INFO_SIZE:
        put(8, &virtual_size, 8);
        return out;
      case platform::GET_VIRTUAL_DISK_INFO_PARENT_LOCATION: {
        if (!parent_units) return {};
        platform::BOOL resolved = 1;
        put(8, &resolved, 4);
        put_units(platform::parent_location_buffer_offset, *parent_units);
        return out;
      }
      case platform::GET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE:
        put(8, &rct_enabled, 4);
        put(12, &rct_newer_changes, 4);
        put_units(platform::most_recent_id_offset, rct_id);
        return out;
      default:
        return {};
    }
  }

  mutable std::recursive_mutex mutex_;
  std::uintptr_t handles_made_ = 0;
  std::map<HANDLE, std::uint64_t> position_;        // of each open device handle
  std::map<HANDLE, std::u16string> image_of_;       // the image each disk handle has open
  std::map<std::u16string, HANDLE> attached_by_;    // attached images, by the handle that attached them
  DWORD last_error_ = 0;
};

}  // namespace vdiskd::testing
