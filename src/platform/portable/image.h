#pragma once
// One interface for every image format the portable layer reads: the guest's view of the disk
// (its virtual size and bytes), where it knows content to be zero or absent, and its parent.
// A differencing image is an Image over its parent Image.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/portable/file/file.h"
#include "vdisk/disk.h"
#include "vdisk/disk_roots.h"
#include "vdisk/records.h"

namespace vdiskd::platform::portable {

using Guid = std::array<std::uint8_t, 16>;  // bytes as stored on disk

enum class DiskType { fixed, dynamic, differencing };

// Where a differencing image's parent is, as its metadata says and as it was found.
struct ParentLocation {
  bool resolved = false;
  std::string resolved_path;               // host path of the opened parent (when resolved)
  std::vector<std::string> locator_paths;  // the stored locator paths, in the order tried
};

// A stretch of the guest view that starts at a given offset.
struct Extent {
  std::uint64_t length = 0;  // > 0 unless the offset is at or past the virtual size
  bool zero = false;         // reads as zeros without any data being read
};

class Image {
 public:
  virtual ~Image() = default;

  virtual DiskType disk_type() const = 0;
  virtual std::uint64_t virtual_size() const = 0;
  virtual std::uint32_t block_size() const = 0;  // 0 for fixed images
  // The id a child's parent linkage names: VHDX data write GUID, VHD footer unique id.
  virtual Guid linkage_id() const = 0;

  // Guest bytes [offset, offset + out.size()); the range must lie inside the virtual size.
  // Fails with a damaged structure found while reading, or an I/O error.
  virtual std::expected<void, Error> read(std::uint64_t offset, std::span<std::byte> out) = 0;

  // The stretch from `offset` (at most max_length, which is > 0 and inside the virtual size)
  // whose bytes are in one place: in one file of the chain at an offset (its handle), all zeros,
  // or only to be had through read() (a log laid over the file in memory, a mix of sources
  // inside the stretch, a fault read() reports). No data is read.
  virtual std::expected<vdisk::GuestStretch, Error> stretch_at(std::uint64_t offset, std::uint64_t max_length) = 0;

  // The longest stretch from `offset` (at most max_length) that is either all known-zero or
  // all possibly-data; for a differencing image it accounts for its whole chain.
  virtual std::expected<Extent, Error> extent_at(std::uint64_t offset, std::uint64_t max_length) = 0;

  // Null for images that have no parent.
  virtual const ParentLocation* parent_location() const = 0;

  // The file of this image (the top of a chain), for identity checks by change tracking.
  virtual const File& file() const = 0;
};

struct OpenOptions {
  bool writable = false;   // the top image only; parents are always opened read-only
  bool info_only = false;  // do not open parents: the parent location stays unresolved
  // The folders parents may lie in; none: anywhere. A parent elsewhere is not opened.
  const vdisk::DiskRoots* roots = nullptr;
};

// Opens an image of any format of the format table (recognised by content, not by name) with
// its whole chain.
// Faults: those of File::open for the image itself; Fault::not_a_disk for a file of no known
// format; the format's own faults for damaged structures; for parents see below.
std::expected<std::unique_ptr<Image>, Error> open_image(const std::filesystem::path& path,
                                                        const OpenOptions& options);
// The same of a file already open (one in memory, say), as if found at `path`: a relative parent
// path is looked for beside it. The image takes the file over.
std::expected<std::unique_ptr<Image>, Error> open_image(File file, const std::filesystem::path& path,
                                                        const OpenOptions& options);

// The ranges of a disk that may hold data, from the block tables of its whole chain alone: what a
// full copy has to read, and nothing the formats record as zero or absent. In order, adjacent
// ranges merged; a fixed image is one range over the whole disk.
std::expected<vdisk::RangeList, Error> allocated_ranges(Image& image);

// The parts of ordered, disjoint ranges that lie inside [offset, offset + length) (the span cut
// at 2^64 - 1).
vdisk::RangeList ranges_within(const vdisk::RangeList& all, std::uint64_t offset, std::uint64_t length);

// --- for the format readers -------------------------------------------------------------

// Tracks the files of one chain being opened, so a cycle fails instead of recursing for ever.
struct ChainContext {
  OpenOptions options;
  std::vector<FileIdentity> files;  // outermost first
  static constexpr std::size_t max_depth = 256;
};

std::expected<std::unique_ptr<Image>, Error> open_image_in_chain(
    const std::filesystem::path& path, ChainContext& chain, bool top);

// What was read of a file to tell its format: its first bytes (up to probe_head_size, fewer in
// a shorter file) and its last 512 (empty in a file shorter than that, and until a row that
// asks for them is tried). Enough for a VHD's
// footer, its copy and, where it follows the copy, the dynamic header, so they are not read
// again.
inline constexpr std::size_t probe_head_size = 1536;
struct Probe {
  std::span<const std::byte> head;
  std::span<const std::byte> tail;
};

// One row of the format table (open_image.cpp), one per format folder: whether the file's first
// bytes (and its last 512, where the row asks for them) look like the format, and its reader,
// given the opened file (size known), which it takes over.
struct ImageFormat {
  bool needs_tail = false;
  bool (*probe)(const Probe& probe) = nullptr;
  std::expected<std::unique_ptr<Image>, Error> (*open)(File file, const std::filesystem::path& path,
                                                       ChainContext& chain, const Probe& probe) = nullptr;
};

// The stretch of a differencing image's parent at `offset`, seen from the child: zeros past the
// parent's end; without an opened parent, read() is left to report it.
std::expected<vdisk::GuestStretch, Error> parent_stretch(Image* parent, std::uint64_t offset, std::uint64_t max_length);
// A stretch of `file`'s own bytes, when they are there: a file shorter than its table says
// leaves the fault to read(), and the bytes of a file in memory are copied.
vdisk::GuestStretch file_stretch(const File& file, std::uint64_t file_offset, std::uint64_t length);

// Finds and opens the parent of a differencing image: each candidate in order (a relative
// candidate against the child's folder; Windows separators "\" accepted), the first that
// exists is opened and must satisfy `identity_ok`. Faults: parent_not_found when no candidate
// exists, parent_mismatch when the found parent's identity is wrong, chain_cycle for a cycle,
// parent_access_denied when it may not be read, parent_damaged when the parent is damaged.
// `resolved_path` receives the path of the parent that was opened.
std::expected<std::unique_ptr<Image>, Error> open_parent(
    const std::filesystem::path& child_path, std::span<const std::string> candidates,
    const std::function<bool(const Image&)>& identity_ok, ChainContext& chain,
    std::string& resolved_path);

}  // namespace vdiskd::platform::portable
