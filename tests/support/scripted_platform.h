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
using platform::IOCTL_DISK_GET_LENGTH_INFO;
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
  // GET_VIRTUAL_DISK_INFO ParentLocation: ParentResolved FALSE means the buffer holds the paths
  // searched for a parent that was not found, one after the other.
  bool parent_resolved = true;
  platform::BOOL rct_enabled = 0, rct_newer_changes = 0;
  std::u16string rct_id;
  std::u16string physical_path = u"\\\\.\\PhysicalDrive7";
  // The device of an attached disk holds exactly the disk's virtual size. "Physical Disks and
  // Volumes" (CreateFile) and "File Buffering": a disk device is read in whole sectors at sector
  // boundaries; a read whose offset or length is not a multiple of the sector size fails with
  // ERROR_INVALID_PARAMETER, and so does one that runs past the last sector: the disk class
  // driver never gives a short count.
  std::uint64_t device_sector_size = 512;
  // What IOCTL_DISK_GET_LENGTH_INFO reports for the device; nothing: the virtual size.
  std::optional<std::uint64_t> device_length;
  // The change-tracking ids the disk knows besides rct_id. QueryChangesVirtualDisk's page names
  // no code of its own ("an error code", System Error Codes); for an id the disk does not know,
  // VirtDisk answers ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION (0xC03A0030), the code the
  // service gives its 404 "RCT ID not found: ". Nothing else: "*" is no id of the platform.
  std::set<std::u16string> known_ids;
  // Image files: every path names a file of its own, except the spellings a test declares to be
  // one file (a case-insensitive folder, "/" for "\\"): Windows folds case only where the folder
  // does, and "\\?\\" paths are not normalised at all, so no rule of names tells files apart.
  std::map<std::u16string, std::u16string> same_file_as;  // spelling -> the spelling it names
  std::set<std::u16string> missing_files;                // OpenVirtualDisk: ERROR_FILE_NOT_FOUND
  bool file_ids_refused = false;  // GetFileInformationByHandleEx(FileIdInfo): ERROR_INVALID_PARAMETER
  // Windows resolves a relative path against the process's current folder (for a service the
  // system folder) and opens whatever is there: the model opens it.
  std::u16string current_folder = u"C:\\Windows\\system32\\";
  // AttachVirtualDisk needs SeManageVolumePrivilege enabled in the caller's token; a service
  // account holds it disabled until AdjustTokenPrivileges enables it.
  bool holds_manage_volume = true;
  // CloseHandle of the attaching handle starts the detach, which Windows may finish after the call
  // has returned: this many attaches of the same image right after it are refused as in use.
  int detach_lag_attaches = 0;
  // Whether virtdisk.dll is missing: every VirtDisk call fails with ERROR_MOD_NOT_FOUND.
  bool virtdisk_missing = false;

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
  // which is what Hyper-V reports for a disk in use, except an open for information only
  // (GetInfoOnly); a host that lets the read-only open through refuses the attach the same way.
  enum class RunningVm { open_refused, attach_refused };
  void hold_by_running_vm(RunningVm where) {
    if (where == RunningVm::open_refused)
      running_vm_ = true;
    else
      attach_result = platform::ERROR_SHARING_VIOLATION;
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
  std::vector<std::u16string> network_logons;  // servers a UNC path made the process log on to
  std::vector<std::uint64_t> read_addresses;   // the buffer address of each ReadFile
  bool privilege_enabled = false;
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
    if (virtdisk_missing) return platform::ERROR_MOD_NOT_FOUND;
    const std::u16string name = file_of(units);
    if (open_result != 0) return open_result;
    // VIRTUAL_DISK_ACCESS_MASK: with version 2 or 3 of the parameters the mask must be
    // VIRTUAL_DISK_ACCESS_NONE; anything else is ERROR_INVALID_PARAMETER.
    if (parameters->Version >= 2 && mask != platform::VIRTUAL_DISK_ACCESS_NONE) return platform::ERROR_INVALID_PARAMETER;
    if (missing_files.contains(name)) return platform::ERROR_FILE_NOT_FOUND;
    const bool v1 = parameters->Version == 1;
    Opened opened{name, v1 ? mask : platform::VIRTUAL_DISK_ACCESS_NONE, v1,
                  v1 ? (mask & platform::VIRTUAL_DISK_ACCESS_METAOPS) == 0 : parameters->Version3.ReadOnly != 0,
                  !v1 && parameters->Version3.GetInfoOnly != 0};
    if (running_vm_ && !opened.info_only) return platform::ERROR_SHARING_VIOLATION;
    // An attached image is in use: a read-write open of it is refused (OpenVirtualDisk, and the
    // access mask's rule that other handles of a surfaced disk are limited to getting information).
    if (!opened.read_only && !opened.info_only && attached_by_.contains(name)) return platform::ERROR_SHARING_VIOLATION;
    *handle = make_handle(0x1000);
    image_of_[*handle] = opened;
    return 0;
  }

  DWORD GetVirtualDiskInformation(HANDLE handle, ULONG* size, platform::GET_VIRTUAL_DISK_INFO* info,
                                  ULONG* size_used) override {
    std::lock_guard lock(mutex_);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(info);
    infos.push_back({*size, std::vector<std::uint8_t>(raw, raw + *size), size_used != nullptr});
    events.push_back("info " + std::to_string(info->Version));
    // GetVirtualDiskInformation: the handle "must have been opened with VIRTUAL_DISK_ACCESS_GET_INFO"
    // (a version-1 open's mask; later versions carry no mask and may always ask).
    if (const Opened* opened = opened_of(handle); opened && opened->version1 &&
        (opened->mask & platform::VIRTUAL_DISK_ACCESS_GET_INFO) == 0)
      return platform::ERROR_ACCESS_DENIED;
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

  DWORD SetVirtualDiskInformation(HANDLE handle, platform::SET_VIRTUAL_DISK_INFO* info) override {
    std::lock_guard lock(mutex_);
    sets.push_back(*info);
    events.push_back("set");
    if (set_result != 0) return set_result;
    // A change of the image's state needs a handle that may write: not a read-only or an
    // information-only one.
    if (const Opened* opened = opened_of(handle); opened && (opened->read_only || opened->info_only))
      return platform::ERROR_ACCESS_DENIED;
    rct_enabled = info->ChangeTrackingEnabled;
    return 0;
  }

  DWORD QueryChangesVirtualDisk(HANDLE, platform::PCWSTR id, platform::ULONG64 offset,
                                platform::ULONG64 length, platform::QUERY_CHANGES_VIRTUAL_DISK_FLAG flags,
                                platform::QUERY_CHANGES_VIRTUAL_DISK_RANGE* ranges, ULONG* count,
                                platform::ULONG64* processed) override {
    std::lock_guard lock(mutex_);
    const std::u16string given(id, std::char_traits<char16_t>::length(id));
    changes.push_back({given + u'\0', offset, length, flags, *count});
    events.push_back("changes");
    if (given != rct_id && !known_ids.contains(given)) return platform::ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION;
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
    const Opened& opened = image_of_.at(handle);
    // A handle opened for information only cannot attach (GetInfoOnly: "the handle is only to be
    // used to get information on the virtual disk").
    if (opened.info_only) return platform::ERROR_ACCESS_DENIED;
    if (!privilege_enabled) return platform::ERROR_PRIVILEGE_NOT_HELD;
    // AttachVirtualDisk: an image is attached once; while it is, attaching it again through
    // another handle is refused as the image being in use (ERROR_SHARING_VIOLATION), and so it
    // is while a detach is still finishing.
    const std::u16string& image = opened.name;
    if (auto lag = detaching_.find(image); lag != detaching_.end()) {
      if (--lag->second <= 0) detaching_.erase(lag);
      return platform::ERROR_SHARING_VIOLATION;
    }
    if (attached_by_.contains(image)) return platform::ERROR_SHARING_VIOLATION;
    attached_by_[image] = handle;
    if (!device_of_.contains(image))
      device_of_[image] = device_of_.empty() ? physical_path : u"\\\\.\\PhysicalDrive" + to_u16(100 + device_of_.size());
    return 0;
  }

  DWORD GetVirtualDiskPhysicalPath(HANDLE handle, ULONG* size, platform::PWSTR path) override {
    std::lock_guard lock(mutex_);
    physical_path_sizes.push_back(*size);
    events.push_back("physical_path");
    if (physical_path_result != 0) return physical_path_result;
    std::u16string device = physical_path;
    if (const Opened* opened = opened_of(handle); opened && device_of_.contains(opened->name))
      device = device_of_.at(opened->name);
    std::size_t units = std::min<std::size_t>(device.size(), *size / 2 - 1);
    std::memcpy(path, device.data(), units * 2);
    path[units] = 0;
    return 0;
  }

  HANDLE CreateFileW(platform::PCWSTR name, DWORD access, DWORD share, platform::SECURITY_ATTRIBUTES* sa,
                     DWORD disposition, DWORD flags, HANDLE templ) override {
    std::lock_guard lock(mutex_);
    create_files.push_back({std::u16string(name, std::char_traits<char16_t>::length(name) + 1), access, share,
                            disposition, flags, sa != nullptr, templ != nullptr});
    const std::u16string given(name);
    if (!given.starts_with(u"\\\\.\\")) {  // an image file, opened for its identity
      events.push_back("create_file image");
      const std::u16string file = file_of(given + u'\0');
      if (missing_files.contains(file)) {
        last_error_ = platform::ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
      }
      HANDLE handle = make_handle(0x3000);
      file_of_handle_[handle] = file;
      return handle;
    }
    events.push_back("create_file");
    // The disk device exists only while its image is attached.
    const bool exists = std::any_of(attached_by_.begin(), attached_by_.end(), [&](const auto& entry) {
      return device_of_.contains(entry.first) && device_of_.at(entry.first) == given;
    });
    const DWORD error = create_file_error != 0 ? create_file_error : !exists ? platform::ERROR_FILE_NOT_FOUND : 0;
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
    read_addresses.push_back(reinterpret_cast<std::uintptr_t>(buffer));
    events.push_back("read " + std::to_string(to_read));
    // "File Buffering": a disk device's reads need a buffer whose address is a multiple of the
    // sector size; any other is refused with ERROR_INVALID_PARAMETER.
    if (reinterpret_cast<std::uintptr_t>(buffer) % device_sector_size != 0) {
      last_error_ = platform::ERROR_INVALID_PARAMETER;
      return FALSE;
    }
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
    if (value >= 0x3000) {
      events.push_back("close image file");
      open_handles.erase(handle);
      file_of_handle_.erase(handle);
      return TRUE;
    }
    const bool device = value >= 0x2000;
    events.push_back(device ? "close device" : "close disk");
    open_handles.erase(handle);
    position_.erase(handle);
    if (!device) {
      // Closing the handle that attached the image (without a permanent lifetime) detaches it.
      // DetachVirtualDisk: "all other open handles to the virtual disk must be closed" first.
      if (auto it = image_of_.find(handle); it != image_of_.end()) {
        auto attached = attached_by_.find(it->second.name);
        if (attached != attached_by_.end() && attached->second == handle) {
          if (!position_.empty()) faults.push_back("detached with a device handle open");
          if (detach_lag_attaches > 0) detaching_[attached->first] = detach_lag_attaches;
          attached_by_.erase(attached);
        }
        image_of_.erase(it);
      }
    }
    return TRUE;
  }

  platform::BOOL GetFileInformationByHandleEx(HANDLE handle, platform::FILE_INFO_BY_HANDLE_CLASS kind, void* out,
                                             DWORD size) override {
    std::lock_guard lock(mutex_);
    events.push_back("file id");
    auto file = file_of_handle_.find(handle);
    if (file_ids_refused || kind != platform::FileIdInfo || file == file_of_handle_.end() ||
        size < sizeof(platform::FILE_ID_INFO)) {
      last_error_ = platform::ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    platform::FILE_ID_INFO info{};
    info.VolumeSerialNumber = 0x5EED;
    const std::size_t id = std::hash<std::u16string>{}(file->second);
    std::memcpy(info.FileId.Identifier, &id, sizeof id);
    std::memcpy(out, &info, sizeof info);
    return TRUE;
  }

  platform::BOOL DeviceIoControl(HANDLE device, DWORD code, void*, DWORD, void* out, DWORD out_size, DWORD* returned,
                                 platform::OVERLAPPED*) override {
    std::lock_guard lock(mutex_);
    events.push_back("ioctl");
    if (!position_.contains(device) || code != IOCTL_DISK_GET_LENGTH_INFO ||
        out_size < sizeof(platform::GET_LENGTH_INFORMATION)) {
      last_error_ = platform::ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    platform::GET_LENGTH_INFORMATION info{};
    info.Length.QuadPart = static_cast<platform::LONGLONG>(device_length.value_or(virtual_size));
    std::memcpy(out, &info, sizeof info);
    *returned = sizeof info;
    return TRUE;
  }

  DWORD EnablePrivilege(platform::PCWSTR name) override {
    std::lock_guard lock(mutex_);
    events.push_back("privilege");
    if (std::u16string(name) != platform::SE_MANAGE_VOLUME_NAME_TEXT || !holds_manage_volume) return 1300;
    privilege_enabled = true;
    return 0;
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

  // Whether some handle has this image (by any of its spellings) attached.
  bool attached(const std::u16string& spelling) {
    std::lock_guard lock(mutex_);
    return attached_by_.contains(file_of(spelling + u'\0'));
  }

 private:
  struct Opened {
    std::u16string name;  // the image file
    platform::VIRTUAL_DISK_ACCESS_MASK mask;
    bool version1, read_only, info_only;
  };

  const Opened* opened_of(HANDLE handle) const {
    auto found = image_of_.find(handle);
    return found == image_of_.end() ? nullptr : &found->second;
  }

  static std::u16string to_u16(std::size_t n) {
    std::u16string out;
    for (char c : std::to_string(n)) out += static_cast<char16_t>(c);
    return out;
  }

  // The file a path names (units with their 0 unit): relative paths from the current folder, a
  // declared other spelling taken for its file. A UNC path logs on to its server first.
  std::u16string file_of(std::u16string units) {
    if (!units.empty() && units.back() == 0) units.pop_back();
    const bool drive = units.size() >= 3 && units[1] == u':' && (units[2] == u'\\' || units[2] == u'/');
    const bool doubled = units.size() >= 2 && (units[0] == u'\\' || units[0] == u'/') && (units[1] == u'\\' || units[1] == u'/');
    if (units.starts_with(u"\\\\?\\UNC\\") || (doubled && !units.starts_with(u"\\\\?\\") && !units.starts_with(u"\\\\.\\"))) {
      std::u16string rest = units.substr(units.starts_with(u"\\\\?\\UNC\\") ? 8 : 2);
      network_logons.push_back(rest.substr(0, rest.find_first_of(u"\\/")));
    } else if (!drive && !units.starts_with(u"\\\\?\\") && !units.starts_with(u"\\??\\") && !doubled) {
      units = current_folder + units;
    }
    if (auto same = same_file_as.find(units); same != same_file_as.end()) return same->second;
    return units;
  }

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
        platform::BOOL resolved = parent_resolved ? 1 : 0;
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
  std::map<HANDLE, Opened> image_of_;               // the image each disk handle has open, and how
  std::map<HANDLE, std::u16string> file_of_handle_;  // the image file each file handle has open
  std::map<std::u16string, std::u16string> device_of_;  // the physical disk of each image attached once
  std::map<std::u16string, int> detaching_;          // images whose detach is still finishing
  bool running_vm_ = false;
  std::map<std::u16string, HANDLE> attached_by_;    // attached images, by the handle that attached them
  DWORD last_error_ = 0;
};

}  // namespace vdiskd::testing
