#include "platform/portable/portable_backend.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <string_view>
#include <utility>

#include "platform/portable/fault.h"
#include "platform/portable/tracking/change_tracking.h"
#include "platform/portable/image.h"
#include "text/host_path.h"

namespace vdiskd::platform::portable {

namespace {

using vdisk::DiskError;

// The names this backend gives the two steps of reading guest bytes, for a failure's report.
constexpr std::string_view seek_step = "seek";
constexpr std::string_view read_step = "read";

// What escapes the readers (an allocation, above all) becomes a Fault: nothing is thrown out of
// a backend.
Fault fault_of_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Fault::no_memory;
  } catch (...) {
    return Fault::internal;
  }
}

// The seam: a portable Error becomes one of the disk table's records only through the one table
// (to_disk_error, to_device_error).
template <typename T>
std::expected<T, DiskError> at_seam(std::expected<T, Error> result) {
  if (!result) return std::unexpected(to_disk_error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The change-tracking id whose "changes" are every range that may hold data (as VMware's
// QueryChangedDiskAreas answers for "*"): the first question of a full backup.
constexpr std::string_view allocated_ranges_id = "*";

// Text as the platform hands it on: up to its first NUL.
std::string until_nul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

class ImageReader final : public vdisk::GuestReader {
 public:
  explicit ImageReader(std::unique_ptr<Image> image) : image_(std::move(image)) {}

  std::expected<void, DiskError> seek(std::uint64_t offset) override {
    // As a file position would refuse it, on every host.
    if (offset >= vdisk::first_unreachable_position)
      return std::unexpected(to_device_error(seek_step, Fault::seek_too_far));
    position_ = offset;
    return {};
  }

  vdisk::GuestStretch stretch(std::uint64_t max_length) override {
    using Kind = vdisk::GuestStretch::Kind;
    try {
      const std::uint64_t size = image_->virtual_size();
      if (position_ >= size) return {Kind::copied, max_length};
      auto found = image_->stretch_at(position_, std::min(max_length, size - position_));
      if (!found || found->length == 0) return {Kind::copied, max_length};
      return *found;
    } catch (...) {
      return {Kind::copied, max_length};  // read() meets the same fault and reports it
    }
  }

  void skip(std::uint64_t length) override { position_ += length; }

  // Image reads are positioned reads of the files, whatever their size.
  std::optional<std::size_t> free_read_size() const override { return 256 * 1024; }

  std::expected<std::size_t, DiskError> read(std::span<char> out) override {
    try {
      const std::uint64_t size = image_->virtual_size();
      // At or past the end of the disk nothing is delivered, like the end of a file.
      const std::uint64_t n = position_ >= size ? 0 : std::min<std::uint64_t>(out.size(), size - position_);
      if (n > 0) {
        auto done = image_->read(position_, std::as_writable_bytes(out.first(n)));
        if (!done) return std::unexpected(to_device_error(read_step, done.error()));
        position_ += n;
      }
      return static_cast<std::size_t>(n);
    } catch (...) {
      return std::unexpected(to_device_error(read_step, fault_of_current_exception()));
    }
  }

 private:
  std::unique_ptr<Image> image_;
  std::uint64_t position_ = 0;
};

class PortableDisk final : public vdisk::Disk {
 public:
  PortableDisk(std::filesystem::path path, bool writable, std::unique_ptr<Image> image)
      : path_(std::move(path)), writable_(writable), image_(std::move(image)) {}

  std::expected<std::uint64_t, DiskError> virtual_size() override { return image_->virtual_size(); }

  std::expected<std::optional<std::string>, DiskError> parent_path() override {
    const ParentLocation* parent = image_->parent_location();
    if (parent == nullptr) return std::optional<std::string>();
    // Not resolved: the first stored locator path, the one a client of the platform keeps.
    if (parent->resolved) return std::optional<std::string>(until_nul(parent->resolved_path));
    if (parent->locator_paths.empty()) return std::optional<std::string>(std::string());
    return std::optional<std::string>(until_nul(parent->locator_paths.front()));
  }

  std::expected<vdisk::RctInfo, DiskError> tracking_state() override {
    return guarded([&]() -> std::expected<vdisk::RctInfo, DiskError> {
      auto state = at_seam(tracker().state());
      if (!state) return std::unexpected(state.error());
      return vdisk::RctInfo{state->enabled, state->newer_changes, until_nul(state->most_recent_id)};
    });
  }

  std::expected<void, DiskError> set_tracking(bool enabled) override {
    if (!writable_) return std::unexpected(to_disk_error(Fault::access_denied));
    return guarded([&] { return at_seam(tracker().set_enabled(enabled)); });
  }

  std::expected<vdisk::RangeList, DiskError> changes_since(std::string_view id, std::uint64_t offset,
                                                           std::uint64_t length) override {
    return guarded([&]() -> std::expected<vdisk::RangeList, DiskError> {
      const std::uint64_t size = image_->virtual_size();
      if (offset > size || length > size - offset)
        return std::unexpected(to_disk_error(Fault::range_outside_disk));
      // An id is read up to its first NUL, as the platform reads the text it is given.
      const std::string_view given = id.substr(0, id.find('\0'));
      if (given != allocated_ranges_id) return at_seam(tracker().query(given, offset, length));
      // Asked of tracking like any id (so tracking must be on), answered from the block tables.
      if (auto on = at_seam(tracker().check_enabled()); !on) return std::unexpected(on.error());
      return allocated_ranges(offset, length);
    });
  }

  // From the block tables of the whole chain, without a look at the content.
  std::expected<vdisk::RangeList, DiskError> allocated_ranges(std::uint64_t offset, std::uint64_t length) override {
    return guarded([&]() -> std::expected<vdisk::RangeList, DiskError> {
      auto all = at_seam(portable::allocated_ranges(*image_));
      if (!all) return std::unexpected(all.error());
      return ranges_within(*all, offset, length);
    });
  }

  std::expected<std::unique_ptr<vdisk::GuestReader>, DiskError> guest_reader() override {
    return guarded([&]() -> std::expected<std::unique_ptr<vdisk::GuestReader>, DiskError> {
      tracker_.reset();  // it reads through the image, which is to be the reader's
      return std::unique_ptr<vdisk::GuestReader>(std::make_unique<ImageReader>(std::move(image_)));
    });
  }

 private:
  template <typename F>
  static auto guarded(F f) -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      return std::unexpected(to_disk_error(fault_of_current_exception()));
    }
  }

  // Made on the first tracking question: reading guest bytes needs none.
  ChangeTracker& tracker() {
    if (!tracker_) tracker_ = std::make_unique<ChangeTracker>(path_, *image_);
    return *tracker_;
  }

  std::filesystem::path path_;
  bool writable_;
  std::unique_ptr<Image> image_;
  std::unique_ptr<ChangeTracker> tracker_;
};

}  // namespace

std::expected<std::unique_ptr<vdisk::Disk>, DiskError> PortableBackend::open(std::string_view path,
                                                                                   vdisk::Access access) const {
  try {
    std::filesystem::path disk_path = text::host_path(path);
    OpenOptions options;
    options.writable = access == vdisk::Access::read_write;
    if (roots_.confined()) options.roots = &roots_;
    auto image = open_image(disk_path, options);
    if (!image) return std::unexpected(to_disk_error(image.error()));
    return std::make_unique<PortableDisk>(std::move(disk_path), options.writable, std::move(*image));
  } catch (...) {
    return std::unexpected(to_disk_error(fault_of_current_exception()));
  }
}

}  // namespace vdiskd::platform::portable
