#include "backup/image_writer.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/portable/vhd/vhd_format.h"
#include "platform/portable/vhdx/crc32c.h"
#include "platform/portable/vhdx/vhdx_format.h"

namespace vdiskd::backup {

namespace {

namespace vhd = platform::portable::vhd;
namespace vhdx = platform::portable::vhdx;

using Result = std::expected<void, std::string>;

void put_le(std::span<std::byte> b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * i));
}
void put_be(std::span<std::byte> b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * (bytes - 1 - i)));
}
void put_bytes(std::span<std::byte> b, std::size_t at, const void* p, std::size_t n) { std::memcpy(b.data() + at, p, n); }

// A random (version 4) identity. `version_at` is the byte that holds the version nibble: byte 6
// in the RFC 4122 order a VHD stores, byte 7 in the little-endian Data3 of a VHDX GUID.
std::expected<std::array<std::uint8_t, 16>, std::string> random_id(std::size_t version_at, const std::string& path) {
  std::array<std::uint8_t, 16> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
    return std::unexpected("cannot make an identity for " + path + ": no random bytes to be had");
  id[version_at] = static_cast<std::uint8_t>((id[version_at] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

// The file an image is written into, and the checks every format shares: the calls come in
// increasing order inside the disk, and finish() comes once.
class FileImage : public ImageWriter {
 public:
  FileImage(int fd, std::string path, std::uint64_t virtual_size)
      : fd_(fd), path_(std::move(path)), virtual_size_(virtual_size) {}
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;
  ~FileImage() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result write(std::uint64_t offset, std::span<const std::byte> bytes) final {
    if (fd_ < 0) return std::unexpected(path_ + ": written after it was finished");
    if (offset < written_to_ || offset > virtual_size_ || bytes.size() > virtual_size_ - offset)
      return std::unexpected(path_ + ": a write of " + std::to_string(bytes.size()) + " bytes at " +
                             std::to_string(offset) + " lies outside the disk's " + std::to_string(virtual_size_) +
                             " bytes or before an earlier write");
    if (bytes.empty()) return {};
    written_to_ = offset + bytes.size();
    return place(offset, bytes);
  }

  Result finish() final {
    if (fd_ < 0) return std::unexpected(path_ + ": finished twice");
    if (auto r = complete(); !r) return r;
    if (::fsync(fd_) != 0) return std::unexpected(failure("cannot flush", errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(failure("cannot close", errno));
    return {};
  }

  // Sizes the new file: its holes are the zeros of every range never written.
  Result resize(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(failure("cannot size", errno));
    return {};
  }

 protected:
  // Guest bytes [offset, offset + bytes.size()), non-empty, after every byte written before.
  virtual Result place(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  // The structures that make the file an image, written once every guest byte is in.
  virtual Result complete() = 0;

  Result put(std::uint64_t at, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(failure("cannot write", errno));
      if (n == 0) return std::unexpected(failure("cannot write", EIO));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  std::string failure(const char* what, int err) const { return std::string(what) + " " + path_ + ": " + std::strerror(err); }
  const std::string& path() const { return path_; }
  std::uint64_t virtual_size() const { return virtual_size_; }

 private:
  int fd_;
  std::string path_;
  std::uint64_t virtual_size_;
  std::uint64_t written_to_ = 0;
};

// The guest's bytes at their own offsets in a file of exactly the disk's size.
class RawImage final : public FileImage {
 public:
  using FileImage::FileImage;

 private:
  Result place(std::uint64_t offset, std::span<const std::byte> bytes) override { return put(offset, bytes); }
  Result complete() override { return {}; }
};

// A fixed VHD: the guest's bytes, then the 512-byte footer, all fields big-endian.
class FixedVhdImage final : public FileImage {
 public:
  FixedVhdImage(int fd, std::string path, std::uint64_t virtual_size, std::array<std::uint8_t, 16> unique_id)
      : FileImage(fd, std::move(path), virtual_size), unique_id_(unique_id) {}

 private:
  Result place(std::uint64_t offset, std::span<const std::byte> bytes) override { return put(offset, bytes); }

  Result complete() override {
    namespace field = vhd::footer_field;
    std::array<std::byte, vhd::footer_size> footer{};
    put_bytes(footer, field::cookie, vhd::footer_cookie, vhd::cookie_size);
    put_be(footer, field::features, 2, 4);  // the "reserved" bit, always set
    put_be(footer, field::version, 0x00010000, 4);
    put_be(footer, field::data_offset, ~std::uint64_t{0}, 8);  // a fixed disk has no dynamic header
    constexpr std::time_t vhd_epoch = 946684800;                // 2000-01-01 00:00:00 UTC
    put_be(footer, field::time_stamp, static_cast<std::uint32_t>(std::time(nullptr) - vhd_epoch), 4);
    put_bytes(footer, creator_application, "vdkd", 4);
    put_be(footer, creator_version, 0x00000001, 4);
    put_bytes(footer, creator_host_os, "Wi2k", 4);
    put_be(footer, field::original_size, virtual_size(), 8);
    put_be(footer, field::current_size, virtual_size(), 8);
    put_be(footer, disk_geometry, geometry(virtual_size() / vhd::sector_size), 4);
    put_be(footer, field::disk_type, vhd::disk_type_fixed, 4);
    put_bytes(footer, field::unique_id, unique_id_.data(), unique_id_.size());
    put_be(footer, field::checksum, vhd::checksum(footer, field::checksum), 4);
    return put(virtual_size(), footer);
  }

  // Cylinders (16 bits), heads and sectors per track (8 bits each) for a disk of `sectors`, by
  // the algorithm of the VHD format document; disks past its largest geometry get that one.
  static std::uint32_t geometry(std::uint64_t sectors) {
    sectors = std::min<std::uint64_t>(sectors, 65535ull * 16 * 255);
    std::uint64_t per_track, heads, cylinder_times_heads;
    if (sectors >= 65535ull * 16 * 63) {
      per_track = 255;
      heads = 16;
      cylinder_times_heads = sectors / per_track;
    } else {
      per_track = 17;
      cylinder_times_heads = sectors / per_track;
      heads = std::max<std::uint64_t>((cylinder_times_heads + 1023) / 1024, 4);
      if (cylinder_times_heads >= heads * 1024 || heads > 16) {
        per_track = 31;
        heads = 16;
        cylinder_times_heads = sectors / per_track;
      }
      if (cylinder_times_heads >= heads * 1024) {
        per_track = 63;
        heads = 16;
        cylinder_times_heads = sectors / per_track;
      }
    }
    const std::uint64_t cylinders = cylinder_times_heads / heads;
    return static_cast<std::uint32_t>(cylinders << 16 | heads << 8 | per_track);
  }

  static constexpr std::size_t creator_application = 28, creator_version = 32, creator_host_os = 36,
                               disk_geometry = 56;
  std::array<std::uint8_t, 16> unique_id_;
};

// A dynamic VHDX. The first 4 MiB hold the identifier, the two headers and region tables, the
// (empty) log at 1 MiB, the metadata at 2 MiB and the BAT at 3 MiB; the payload blocks follow in
// the order the guest's bytes first touch them. A block is given its place in the file when the
// first write reaches it; the parts of it no write covers stay holes and read as zeros, and a
// block no write reaches is not present. The BAT and the structures before it are written last.
class DynamicVhdxImage final : public FileImage {
 public:
  struct Ids {
    std::array<std::uint8_t, 16> file_write, data_write, page83;
  };

  DynamicVhdxImage(int fd, std::string path, std::uint64_t virtual_size, Ids ids)
      : FileImage(fd, std::move(path), virtual_size),
        ids_(ids),
        block_size_(block_size_for(virtual_size)),
        chunk_ratio_((std::uint64_t{1} << 23) * logical_sector_size / block_size_),
        bat_(bat_entries()),
        next_block_at_(payload_offset()) {}

  // The smallest block (1 MiB and up, a power of two) that keeps the disk within max_blocks: the
  // finest grain of unallocated space, with a BAT of at most a few MiB.
  static std::uint64_t block_size_for(std::uint64_t virtual_size) {
    std::uint64_t size = vhdx::min_block_size;
    while (size < vhdx::max_block_size && (virtual_size + size - 1) / size > max_blocks) size *= 2;
    return size;
  }

  static constexpr std::uint32_t logical_sector_size = 512;
  static constexpr std::uint32_t physical_sector_size = 4096;

 private:
  static constexpr std::uint64_t max_blocks = std::uint64_t{1} << 20;
  static constexpr std::uint64_t log_offset = 1 * vhdx::MiB, log_length = 1 * vhdx::MiB;
  static constexpr std::uint64_t metadata_offset = 2 * vhdx::MiB, metadata_length = 1 * vhdx::MiB;
  static constexpr std::uint64_t bat_offset = 3 * vhdx::MiB;

  std::uint64_t data_blocks() const { return (virtual_size() + block_size_ - 1) / block_size_; }
  // A sector bitmap entry after every chunk_ratio payload entries, none after the last chunk's.
  std::uint64_t bat_entries() const {
    const std::uint64_t n = data_blocks();
    return n == 0 ? 0 : n + (n - 1) / chunk_ratio_;
  }
  std::uint64_t bat_length() const {
    return std::max<std::uint64_t>(vhdx::MiB, (bat_.size() * 8 + vhdx::MiB - 1) / vhdx::MiB * vhdx::MiB);
  }
  std::uint64_t payload_offset() const { return bat_offset + bat_length(); }
  std::uint64_t& entry_of(std::uint64_t block) { return bat_[block + block / chunk_ratio_]; }

  Result place(std::uint64_t offset, std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      const std::uint64_t block = offset / block_size_, in_block = offset % block_size_;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), block_size_ - in_block));
      std::uint64_t& entry = entry_of(block);
      if (entry == 0) {
        entry = next_block_at_ | static_cast<std::uint64_t>(vhdx::PayloadState::fully_present);
        next_block_at_ += block_size_;
      }
      if (auto r = put((entry & vhdx::bat_offset_mask) + in_block, bytes.first(n)); !r) return r;
      offset += n;
      bytes = bytes.subspan(n);
    }
    return {};
  }

  Result complete() override {
    // The last block whole, and the BAT's region even when no block is present.
    if (auto r = resize(next_block_at_); !r) return r;
    if (auto r = write_bat(); !r) return r;
    if (auto r = write_metadata(); !r) return r;
    // The region tables and headers last: until they are in, nothing reads the file as a VHDX.
    std::vector<std::byte> first(vhdx::region_table_offsets[1] + vhdx::region_table_size);
    put_bytes(first, 0, "vhdxfile", 8);
    const char creator[] = "vdiskd-backup";
    for (std::size_t i = 0; i + 1 < sizeof creator; ++i) put_le(first, 8 + 2 * i, static_cast<unsigned char>(creator[i]), 2);
    for (int copy = 0; copy < 2; ++copy) region_table(std::span(first).subspan(vhdx::region_table_offsets[copy], vhdx::region_table_size));
    for (int copy = 0; copy < 2; ++copy)
      header(std::span(first).subspan(vhdx::header_offsets[copy], vhdx::header_size), static_cast<std::uint64_t>(copy) + 1);
    return put(0, first);
  }

  Result write_bat() {
    std::vector<std::byte> bytes(bat_.size() * 8);
    for (std::size_t i = 0; i < bat_.size(); ++i) put_le(bytes, i * 8, bat_[i], 8);
    return put(bat_offset, bytes);
  }

  // The metadata table at the region's start, its items after the table's 64 KiB.
  Result write_metadata() {
    struct Item {
      const platform::portable::Guid& id;
      std::uint32_t flags;
      std::vector<std::byte> data;
    };
    auto le = [](std::uint64_t v, int n) {
      std::vector<std::byte> b(static_cast<std::size_t>(n));
      put_le(b, 0, v, n);
      return b;
    };
    const std::uint32_t disk_item = vhdx::metadata_flag_is_required | is_virtual_disk;
    std::vector<std::byte> page83(ids_.page83.size());
    put_bytes(page83, 0, ids_.page83.data(), page83.size());
    const Item items[] = {
        {vhdx::file_parameters_guid, vhdx::metadata_flag_is_required, le(block_size_, 8)},  // no flags: blocks may go
        {vhdx::virtual_disk_size_guid, disk_item, le(virtual_size(), 8)},
        {vhdx::page83_data_guid, disk_item, page83},
        {vhdx::logical_sector_size_guid, disk_item, le(logical_sector_size, 4)},
        {vhdx::physical_sector_size_guid, disk_item, le(physical_sector_size, 4)},
    };
    std::vector<std::byte> region(vhdx::metadata_table_size + 64 * vhdx::KiB);
    put_bytes(region, 0, "metadata", 8);
    put_le(region, 10, std::size(items), 2);
    std::size_t data_at = vhdx::metadata_table_size;
    for (std::size_t i = 0; i < std::size(items); ++i) {
      const std::size_t entry = 32 + 32 * i;
      put_bytes(region, entry, items[i].id.data(), items[i].id.size());
      put_le(region, entry + 16, data_at, 4);
      put_le(region, entry + 20, items[i].data.size(), 4);
      put_le(region, entry + 24, items[i].flags, 4);
      put_bytes(region, data_at, items[i].data.data(), items[i].data.size());
      data_at += (items[i].data.size() + 7) / 8 * 8;
    }
    return put(metadata_offset, region);
  }

  void region_table(std::span<std::byte> table) const {
    put_bytes(table, 0, "regi", 4);
    put_le(table, 8, 2, 4);
    const struct {
      const platform::portable::Guid& id;
      std::uint64_t offset, length;
    } regions[] = {{vhdx::bat_region_guid, bat_offset, bat_length()},
                   {vhdx::metadata_region_guid, metadata_offset, metadata_length}};
    for (std::size_t i = 0; i < std::size(regions); ++i) {
      const std::size_t entry = 16 + 32 * i;
      put_bytes(table, entry, regions[i].id.data(), regions[i].id.size());
      put_le(table, entry + 16, regions[i].offset, 8);
      put_le(table, entry + 24, regions[i].length, 4);
      put_le(table, entry + 28, 1, 4);  // required
    }
    put_le(table, 4, platform::portable::crc32c_zero_padded(table), 4);
  }

  // A header whose log GUID is zero: there is no log to replay.
  void header(std::span<std::byte> h, std::uint64_t sequence_number) const {
    namespace field = vhdx::header_field;
    put_bytes(h, 0, "head", 4);
    put_le(h, field::sequence_number, sequence_number, 8);
    put_bytes(h, field::file_write_guid, ids_.file_write.data(), 16);
    put_bytes(h, field::data_write_guid, ids_.data_write.data(), 16);
    put_le(h, field::log_version, 0, 2);
    put_le(h, field::version, 1, 2);
    put_le(h, field::log_length, log_length, 4);
    put_le(h, field::log_offset, log_offset, 8);
    put_le(h, field::checksum, platform::portable::crc32c_zero_padded(h), 4);
  }

  static constexpr std::uint32_t is_virtual_disk = 1u << 1;

  Ids ids_;
  std::uint64_t block_size_;
  std::uint64_t chunk_ratio_;
  std::vector<std::uint64_t> bat_;
  std::uint64_t next_block_at_;
};

std::string size_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

}  // namespace

std::optional<ImageFormat> parse_image_format(std::string_view text) {
  if (text == "raw") return ImageFormat::raw;
  if (text == "vhd") return ImageFormat::vhd;
  if (text == "vhdx") return ImageFormat::vhdx;
  return std::nullopt;
}

std::expected<std::unique_ptr<ImageWriter>, std::string> create_image_writer(
    ImageFormat format, const std::filesystem::path& path, std::uint64_t virtual_size) {
  const std::string name = path.string();
  // The formats' own limits, before anything is created.
  if (format != ImageFormat::raw) {
    const bool is_vhd = format == ImageFormat::vhd;
    const std::string refused = "cannot write " + name + " as a " + (is_vhd ? "VHD" : "VHDX") + ": the disk ";
    if (virtual_size > (is_vhd ? vhd::max_virtual_size : vhdx::max_virtual_size))
      return std::unexpected(refused + "has " + size_text(virtual_size) + ", the format holds at most " +
                             (is_vhd ? "2040 GiB" : "64 TiB"));
    // qemu and Hyper-V open no image of zero bytes.
    if (virtual_size == 0) return std::unexpected(refused + "has no bytes");
    if (virtual_size % vhd::sector_size != 0)
      return std::unexpected(refused + "has " + size_text(virtual_size) + ", not a whole number of 512-byte sectors");
  }

  std::array<std::uint8_t, 16> ids[3]{};
  const int id_count = format == ImageFormat::vhdx ? 3 : format == ImageFormat::vhd ? 1 : 0;
  for (int i = 0; i < id_count; ++i) {
    auto id = random_id(format == ImageFormat::vhd ? 6 : 7, name);
    if (!id) return std::unexpected(id.error());
    ids[i] = *id;
  }

  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + name + ": " + std::strerror(errno));
  std::unique_ptr<FileImage> image;
  switch (format) {
    case ImageFormat::raw:
      image = std::make_unique<RawImage>(fd, name, virtual_size);
      break;
    case ImageFormat::vhd:
      image = std::make_unique<FixedVhdImage>(fd, name, virtual_size, ids[0]);
      break;
    case ImageFormat::vhdx:
      image = std::make_unique<DynamicVhdxImage>(fd, name, virtual_size, DynamicVhdxImage::Ids{ids[0], ids[1], ids[2]});
      break;
  }
  // Raw and VHD: the guest's bytes at their own offsets, holes until written.
  if (format != ImageFormat::vhdx) {
    if (auto r = image->resize(virtual_size); !r) {
      image.reset();
      ::unlink(name.c_str());  // made by this call alone (O_EXCL)
      return std::unexpected(r.error());
    }
  }
  return image;
}

}  // namespace vdiskd::backup
