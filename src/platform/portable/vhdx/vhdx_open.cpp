/*
 * Opens a VHDX file and builds the image object for it, from the signature probe to the parent
 * chain. open_vhdx picks the current header straight from the file, replays the log if the header
 * names one, and lays the result over the image's view. Only then are the region table, the
 * metadata and the block allocation table read, each step needing what the one before it found. A
 * differencing disk finally has its parent opened and matched by linkage, unless only information
 * is wanted. Each step returns its fault as a value, and open_vhdx stops at the first.
 */
#include "platform/portable/vhdx/vhdx_open.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "platform/portable/image.h"
#include "platform/portable/vhdx/crc32c.h"
#include "platform/portable/vhdx/vhdx_format.h"
#include "platform/portable/vhdx/vhdx_image.h"
#include "platform/portable/vhdx/vhdx_log.h"
#include "platform/wide_text.h"

namespace vdiskd::platform::portable::vhdx {
namespace {

// One header copy with its version fields, which are kept out of Header because they matter only
// while read_current_header chooses and checks a copy.
struct Copy {
  Header header;
  std::uint16_t version = 0;
  std::uint16_t log_version = 0;
};

// Changes the bytes it is given: the checksum field is zeroed and not put back. An empty result
// means the copy does not count, so the other one may still serve.
std::optional<Copy> parse_copy(std::span<std::byte, header_size> bytes) {
  if (!signature_is(bytes, 0, "head", 4)) return std::nullopt;
  const std::uint32_t stored = le32(bytes, header_field::checksum);
  // The checksum is computed with its own field as zero, so the stored value has to be picked out
  // first.
  std::memset(bytes.data() + header_field::checksum, 0, 4);
  if (crc32c_zero_padded(bytes) != stored) return std::nullopt;
  Copy copy;
  copy.header.sequence_number = le64(bytes, header_field::sequence_number);
  copy.header.data_write_guid = guid_at(bytes, header_field::data_write_guid);
  copy.header.log.log_guid = guid_at(bytes, header_field::log_guid);
  copy.header.log.length = le32(bytes, header_field::log_length);
  copy.header.log.offset = le64(bytes, header_field::log_offset);
  copy.version = le16(bytes, header_field::version);
  copy.log_version = le16(bytes, header_field::log_version);
  return copy;
}

}  // namespace

// A zero log GUID marks a log with nothing to replay.
bool Header::log_needs_replay() const { return !is_zero(log.log_guid); }

// Chooses the intact copy with the higher sequence number, so one damaged header does not stop the
// open. With copies numbered 7 and 8 the second wins, and if its checksum fails, 7 is used.
std::expected<Header, Fault> read_current_header(const File& file) {
  // Asks for everything up to the end of the second region table, so a shorter file counts as
  // truncated even if its first header is whole.
  if (!file.contains(0, region_table_offsets[1] + region_table_size)) return std::unexpected(Fault::truncated);
  std::optional<Copy> best;
  for (std::uint64_t offset : header_offsets) {
    std::array<std::byte, header_size> bytes;
    if (!file.read_exact(offset, bytes)) return std::unexpected(Fault::truncated);
    auto copy = parse_copy(bytes);
    // The comparison is strict, so on equal sequence numbers the first copy stays.
    if (copy && (!best || copy->header.sequence_number > best->header.sequence_number)) best = copy;
  }
  if (!best) return std::unexpected(Fault::header_checksum);
  // Checked on the chosen copy only: an unsupported version in the newer header fails the open
  // instead of falling back to the older, stale one.
  if (best->version != 1 || best->log_version != 0) return std::unexpected(Fault::header_version);
  const LogPlace& log = best->header.log;
  // An empty log may have offset 0, but a log with a length must start at 1 MiB or later, clear of
  // the headers and region tables.
  if (log.offset % MiB != 0 || log.length % MiB != 0 || (log.length != 0 && log.offset < MiB))
    return std::unexpected(Fault::header_corrupt);
  if (log.length != 0 && !file.contains(log.offset, log.length)) return std::unexpected(Fault::truncated);
  return best->header;
}

namespace {

// A table whose signature, checksum or entry count is wrong does not count as a copy at all.
bool table_is_valid(std::span<std::byte> table) {
  // Signature and entry count are tested before the checksum because they are cheap and need no
  // change to the table.
  if (!signature_is(table, 0, "regi", 4)) return false;
  if (le32(table, 8) > max_region_entries) return false;
  const std::uint32_t stored = le32(table, 4);
  std::memset(table.data() + 4, 0, 4);
  const bool ok = crc32c_zero_padded(table) == stored;
  // Puts the stored checksum back in little-endian order, so the table leaves as it came:
  // 0x11223344 is written as 44 33 22 11.
  for (int i = 0; i < 4; ++i) table[4 + i] = static_cast<std::byte>(stored >> (8 * i));
  return ok;
}

// Expects a table that table_is_valid has accepted, since the loop relies on the entry count being
// bounded there. Both known regions must appear exactly once; an unknown one is skipped unless it
// is marked as required.
std::expected<Regions, Fault> parse_table(std::span<const std::byte> table, const FileView& view) {
  Regions regions;
  bool have_bat = false, have_metadata = false;
  const std::uint32_t count = le32(table, 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries of 32 bytes follow a 16-byte table header, so entry 2 starts at byte 80.
    const std::size_t at = 16 + std::size_t{i} * 32;
    const Guid guid = guid_at(table, at);
    Region region{le64(table, at + 16), le32(table, at + 24)};
    const bool required = (le32(table, at + 28) & 1u) != 0;
    const bool is_bat = guid == bat_region_guid, is_metadata = guid == metadata_region_guid;
    if (!is_bat && !is_metadata) {
      if (required) return std::unexpected(Fault::unknown_required);
      continue;
    }
    if ((is_bat && have_bat) || (is_metadata && have_metadata)) return std::unexpected(Fault::region_table_corrupt);
    // The first MiB holds the file's headers and region tables, so no region may start there.
    if (region.offset % MiB != 0 || region.offset < MiB || region.length % MiB != 0 || region.length == 0)
      return std::unexpected(Fault::region_table_corrupt);
    if (!view.contains(region.offset, region.length)) return std::unexpected(Fault::truncated);
    (is_bat ? regions.bat : regions.metadata) = region;
    (is_bat ? have_bat : have_metadata) = true;
  }
  if (!have_bat || !have_metadata) return std::unexpected(Fault::region_table_corrupt);
  return regions;
}

}  // namespace

// The second copy is tried only when the first fails table_is_valid. Once a copy is valid its
// verdict is final: a fault found by parse_table is returned without a look at the other copy.
std::expected<Regions, Fault> read_regions(const FileView& view) {
  // On the stack, and never cleared: every byte is read over before it is looked at; and no
  // 64 KiB block is allocated per open, whose free sends glibc's allocator to tidy its lists.
  std::array<std::byte, region_table_size> bytes;
  const std::span<std::byte> table(bytes);
  for (std::uint64_t offset : region_table_offsets) {
    if (!view.read(offset, table)) return std::unexpected(Fault::truncated);
    if (table_is_valid(table)) return parse_table(table, view);
  }
  return std::unexpected(Fault::region_table_corrupt);
}

namespace {

// The length of an item is taken from the file, and this limit keeps one entry from causing a huge
// allocation.
constexpr std::uint64_t max_item_length = 1 * MiB;
constexpr std::size_t table_header_size = 32;
constexpr std::size_t table_entry_size = 32;
constexpr std::size_t locator_header_size = 20;
constexpr std::size_t locator_entry_size = 12;

bool is_sector_size(std::uint32_t v) { return v == 512 || v == 4096; }


// Collects linkage GUIDs and parent paths from the key and value pairs of the item. The strings
// are converted copies, so the result does not depend on the item's bytes afterwards.
std::expected<ParentLocator, Fault> parse_parent_locator(std::span<const std::byte> item) {
  if (item.size() < locator_header_size) return std::unexpected(Fault::metadata_corrupt);
  if (guid_at(item, 0) != vhdx_locator_type_guid) return std::unexpected(Fault::metadata_corrupt);
  const std::size_t count = le16(item, 18);
  // Checks the whole entry array at once, so the loop can read each entry without a test of its
  // own. Two entries need 20 + 2 * 12 = 44 bytes.
  if (locator_header_size + count * locator_entry_size > item.size()) return std::unexpected(Fault::metadata_corrupt);
  ParentLocator locator;
  bool have_linkage = false;
  std::array<std::optional<std::string>, 3> paths;
  static constexpr std::array<std::string_view, 3> path_keys = {"relative_path", "volume_path",
                                                                "absolute_win32_path"};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = locator_header_size + i * locator_entry_size;
    const std::uint64_t key_offset = le32(item, at), value_offset = le32(item, at + 4);
    const std::uint64_t key_length = le16(item, at + 8), value_length = le16(item, at + 10);
    // Both ranges must lie within the item. Comparing the length with what is left after the
    // offset avoids a wrapped subtraction, as the offset has already been found no larger than the
    // size.
    if (key_offset > item.size() || key_length > item.size() - key_offset || value_offset > item.size() ||
        value_length > item.size() - value_offset)
      return std::unexpected(Fault::metadata_corrupt);
    // Some writers count a terminating NUL into the value: the text ends at it.
    const std::string key = utf8_from_utf16le(item.subspan(key_offset, key_length));
    std::string value = utf8_from_utf16le(item.subspan(value_offset, value_length));
    if (key == "parent_linkage" || key == "parent_linkage2") {
      auto guid = parse_guid_text(value);
      if (!guid) return std::unexpected(Fault::metadata_corrupt);
      if (key == "parent_linkage") {
        locator.linkage = *guid;
        have_linkage = true;
      } else {
        locator.linkage2 = *guid;
      }
      continue;
    }
    // The keys differ from each other, so value is moved from at most once. A key that matches
    // none of them is ignored.
    for (std::size_t k = 0; k < path_keys.size(); ++k)
      if (key == path_keys[k]) paths[k] = std::move(value);
  }
  if (!have_linkage) return std::unexpected(Fault::metadata_corrupt);
  // Slots are emptied in the order of path_keys, whatever order the file had, and absent paths
  // leave no gap.
  for (auto& p : paths)
    if (p) locator.paths.push_back(std::move(*p));
  return locator;
}

}  // namespace

// Accepts the text with or without a pair of braces and refuses anything that is not exactly
// 8-4-4-4-12 hex digits. The fixed length of 36 keeps pos within the text throughout.
std::optional<Guid> parse_guid_text(std::string_view text) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  if (text.size() != 36) return std::nullopt;
  std::uint64_t parts[5] = {};
  static constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (int p = 0; p < 5; ++p) {
    if (p > 0) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    for (std::size_t i = 0; i < lengths[p]; ++i, ++pos) {
      const char c = text[pos];
      // Letters map to 10 through 15 in either case; -1 marks a character that is no hex digit.
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return std::nullopt;
      parts[p] = parts[p] << 4 | static_cast<std::uint64_t>(v);
    }
  }
  // The fourth group fills the top 16 bits and the fifth the lower 48, so neither overlaps the
  // other.
  return make_guid(static_cast<std::uint32_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
                   static_cast<std::uint16_t>(parts[2]), parts[3] << 48 | parts[4]);
}

namespace {

// The table's first bytes, which hold its header and the entries of any ordinary file (Hyper-V
// and qemu write five, six with a parent), 15 of them.
constexpr std::size_t table_first_read = 512;
// Items lying within this span of each other are read at once.
constexpr std::uint64_t items_read_at_once = 64 * KiB;

// Bytes read from the file, in the object itself while they are as few as an ordinary file's
// table and items are, so that an open allocates nothing for them; on the heap beyond that.
// Grown without clearing: every byte is read over before it is looked at.
using ReadBuffer = boost::container::small_vector<std::byte, 512>;

// Growing past the inline capacity moves the bytes to the heap, so spans taken earlier must not be
// used afterwards.
void grow(ReadBuffer& buffer, std::size_t n) { buffer.resize(n, boost::container::default_init); }
std::span<std::byte> bytes_of(ReadBuffer& buffer) { return {buffer.data(), buffer.size()}; }
std::span<const std::byte> bytes_of(const ReadBuffer& buffer) { return {buffer.data(), buffer.size()}; }

// The bytes of the system items the table names, if they lie close together and can be read
// in one go; nothing otherwise, and each item is read on its own (where its faults show).
struct ItemBytes {
  std::uint64_t offset = 0;  // within the region
  ReadBuffer buffer;

  // Answers only if the whole range lies in the buffer; a range that is partly outside gives
  // nothing, and the caller reads the item itself.
  std::optional<std::span<const std::byte>> find(std::uint64_t at, std::uint64_t length) const {
    const std::span<const std::byte> bytes = bytes_of(buffer);
    if (bytes.empty() || at < offset || at - offset > bytes.size() || length > bytes.size() - (at - offset))
      return std::nullopt;
    return bytes.subspan(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(length));
  }
};

bool is_system_item(const Guid& id) {
  return id == file_parameters_guid || id == virtual_disk_size_guid || id == logical_sector_size_guid ||
         id == physical_sector_size_guid || id == page83_data_guid || id == parent_locator_guid;
}

// Finds the smallest range that covers the usable system items and reads it once. Bad entries are
// left out here so that they cannot stretch the range; read_metadata reports them when it reaches
// them.
void read_items_at_once(const FileView& view, const Region& region, std::span<const std::byte> entries,
                        ItemBytes& items) {
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  for (std::size_t at = 0; at + table_entry_size <= entries.size(); at += table_entry_size) {
    std::span<const std::byte> e = entries.subspan(at, table_entry_size);
    const std::uint64_t offset = le32(e, 16), length = le32(e, 20);
    if ((le32(e, 24) & metadata_flag_is_user) != 0 || !is_system_item(guid_at(e, 0))) continue;
    if (length == 0 || length > max_item_length || offset < metadata_table_size || offset + length > region.length)
      continue;
    lo = std::min(lo, offset);
    hi = std::max(hi, offset + length);
  }
  // Nothing is read for an empty range or one above 64 KiB. Two small items 100 KiB apart are
  // therefore read singly.
  if (hi <= lo || hi - lo > items_read_at_once) return;
  grow(items.buffer, static_cast<std::size_t>(hi - lo));
  // Clearing discards whatever a failed read left, and find then returns nothing.
  if (!view.read(region.offset + lo, bytes_of(items.buffer))) items.buffer.clear();
  items.offset = lo;
}

}  // namespace

// Expects the view to have the log overlay already, as the table and items may have newer contents
// there. If an item is listed twice, the later one replaces the earlier.
std::expected<Metadata, Fault> read_metadata(const FileView& view, const Region& region) {
  // Header and entries in one read where the file allows; a short file is looked at piece by
  // piece, so that its fault is the one that piece shows.
  ReadBuffer table;
  grow(table, table_first_read);
  if (!view.read(region.offset, bytes_of(table))) {
    table.resize(table_header_size);
    if (!view.read(region.offset, bytes_of(table))) return std::unexpected(Fault::truncated);
  }
  std::span<const std::byte> head = bytes_of(std::as_const(table)).first(table_header_size);
  if (!signature_is(head, 0, "metadata", 8)) return std::unexpected(Fault::metadata_corrupt);
  const std::size_t count = le16(head, 10);
  if (count > max_metadata_entries) return std::unexpected(Fault::metadata_corrupt);
  const std::size_t entries_end = table_header_size + count * table_entry_size;
  // True for more than 15 entries, or after the short read above. Only the missing part is read:
  // 20 entries end at 672, so 160 bytes follow the first 512.
  if (entries_end > table.size()) {
    const std::size_t had = table.size();
    grow(table, entries_end);
    if (!view.read(region.offset + had, bytes_of(table).subspan(had))) return std::unexpected(Fault::truncated);
  }
  // Must come after the last grow, which may have moved the storage that head pointed into.
  std::span<const std::byte> entries = bytes_of(std::as_const(table)).subspan(table_header_size, count * table_entry_size);
  ItemBytes prefetched;
  read_items_at_once(view, region, entries, prefetched);
  std::vector<std::byte> own;  // an item not among those read at once

  Metadata meta;
  bool have_parameters = false, have_size = false, have_logical = false, have_physical = false;
  std::optional<ParentLocator> locator;
  for (std::size_t i = 0; i < count; ++i) {
    std::span<const std::byte> e = std::span(entries).subspan(i * table_entry_size, table_entry_size);
    const Guid id = guid_at(e, 0);
    const std::uint64_t offset = le32(e, 16), length = le32(e, 20);
    const std::uint32_t flags = le32(e, 24);
    const bool required = (flags & metadata_flag_is_required) != 0;
    const bool user = (flags & metadata_flag_is_user) != 0;
    // Applies to unknown and user items too, so a bad range fails the open even if the item would
    // be ignored.
    if (length > max_item_length || (length == 0 && offset != 0) ||
        (length != 0 && (offset < metadata_table_size || offset + length > region.length)))
      return std::unexpected(Fault::metadata_corrupt);
    // Checks the length, then prefers the prefetched bytes. Otherwise the item lands in own, where
    // it lasts only until the next single read.
    auto item_of = [&](std::uint64_t min_length) -> std::expected<std::span<const std::byte>, Fault> {
      if (length < min_length) return std::unexpected(Fault::metadata_corrupt);
      if (auto bytes = prefetched.find(offset, length)) return *bytes;
      own.resize(static_cast<std::size_t>(length));
      if (!view.read(region.offset + offset, own)) return std::unexpected(Fault::truncated);
      return std::span<const std::byte>(own);
    };
    if (user) {
      // User items are the owner's own; none of them is one of the system items below.
      if (required) return std::unexpected(Fault::unknown_required);
    } else if (id == file_parameters_guid) {
      auto item = item_of(8);
      if (!item) return std::unexpected(item.error());
      meta.block_size = le32(*item, 0);
      // Bits of the file parameters item, not the flags of the table entry.
      const std::uint32_t flags = le32(*item, 4);
      meta.leave_block_allocated = (flags & file_parameters_leave_block_allocated) != 0;
      meta.has_parent = (flags & file_parameters_has_parent) != 0;
      have_parameters = true;
    } else if (id == virtual_disk_size_guid) {
      auto item = item_of(8);
      if (!item) return std::unexpected(item.error());
      meta.virtual_size = le64(*item, 0);
      have_size = true;
    } else if (id == logical_sector_size_guid) {
      auto item = item_of(4);
      if (!item) return std::unexpected(item.error());
      meta.logical_sector_size = le32(*item, 0);
      have_logical = true;
    } else if (id == physical_sector_size_guid) {
      auto item = item_of(4);
      if (!item) return std::unexpected(item.error());
      meta.physical_sector_size = le32(*item, 0);
      have_physical = true;
    } else if (id == page83_data_guid) {
      auto item = item_of(16);
      if (!item) return std::unexpected(item.error());
      meta.page83 = guid_at(*item, 0);
    } else if (id == parent_locator_guid) {
      auto item = item_of(locator_header_size);
      if (!item) return std::unexpected(item.error());
      auto parsed = parse_parent_locator(*item);
      if (!parsed) return std::unexpected(parsed.error());
      locator = std::move(*parsed);
    } else if (required) {
      // An unknown item that is not required is passed over without its content being read.
      return std::unexpected(Fault::unknown_required);
    }
  }
  if (!have_parameters || !have_size || !have_logical || !have_physical) return std::unexpected(Fault::metadata_corrupt);
  // The bit test accepts powers of two, such as 0x200000 & 0x1fffff = 0, but also zero, which is
  // left to the lower bound.
  if (meta.block_size < min_block_size || meta.block_size > max_block_size ||
      (meta.block_size & (meta.block_size - 1)) != 0)
    return std::unexpected(Fault::block_size);
  if (!is_sector_size(meta.logical_sector_size) || !is_sector_size(meta.physical_sector_size))
    return std::unexpected(Fault::metadata_corrupt);
  // Relies on the sector size being 512 or 4096 by now, as zero would divide by zero. A size of
  // 1000000 leaves 64 over 512 and is refused.
  if (meta.virtual_size > max_virtual_size || meta.virtual_size % meta.logical_sector_size != 0)
    return std::unexpected(Fault::virtual_size);
  // has_parent decides, not the presence of a locator: one without the flag is discarded, and the
  // flag without one is a fault.
  if (meta.has_parent) {
    if (!locator) return std::unexpected(Fault::metadata_corrupt);
    meta.parent = std::move(*locator);
  }
  return meta;
}

}  // namespace vdiskd::platform::portable::vhdx

// open_vhdx: the order in which a VHDX file is taken in. Headers are read from the file
// itself; everything after them through the replayed log, if the log is not empty.
namespace vdiskd::platform::portable {

namespace {

// The size test comes first, so the signature is compared only when all eight bytes are there.
bool probe_vhdx(const Probe& probe) { return probe.head.size() >= 8 && vhdx::signature_is(probe.head, 0, "vhdxfile", 8); }

std::expected<std::unique_ptr<Image>, Error> open_vhdx(File file, const std::filesystem::path& path,
                                                       ChainContext& chain, const Probe&) {
  auto header = vhdx::read_current_header(file);
  if (!header) return std::unexpected(header.error());
  vhdx::LogOverlay overlay;
  // Replay needs the file, so it runs before the file is moved into the image. Without it the
  // overlay stays empty.
  if (header->log_needs_replay()) {
    auto replayed = vhdx::replay_log(file, header->log);
    if (!replayed) return std::unexpected(replayed.error());
    overlay = std::move(*replayed);
  }
  // The image owns the file; the view, BAT and metadata all read through the image's own view.
  auto image = std::make_unique<vhdx::VhdxImage>(std::move(file), *header);
  // Has to precede the reads below: region table, metadata and BAT may all have newer contents in
  // the log than in the file.
  image->view().set_overlay(std::move(overlay));
  auto regions = vhdx::read_regions(image->view());
  if (!regions) return std::unexpected(regions.error());
  auto meta = vhdx::read_metadata(image->view(), regions->metadata);
  if (!meta) return std::unexpected(meta.error());
  auto bat = vhdx::Bat::create(image->view(), regions->bat, *meta);
  if (!bat) return std::unexpected(bat.error());
  image->set_bat(std::move(*bat));
  const bool has_parent = meta->has_parent;
  // Copied out, like has_parent, because meta is moved into the image on the next line while the
  // parent search still needs both.
  vhdx::ParentLocator locator = meta->parent;
  image->set_metadata(std::move(*meta));
  if (!has_parent) return image;

  ParentLocation location;
  location.locator_paths = locator.paths;
  std::unique_ptr<Image> parent;
  // With info_only the parent stays null and unresolved, but the locator's paths are still
  // recorded, so a missing parent does not fail the open.
  if (!chain.options.info_only) {
    // A candidate is accepted if its linkage id equals either GUID of the locator, which keeps a
    // file that merely sits at the right path from being used as the parent.
    auto identity_ok = [&locator](const Image& candidate) {
      const Guid id = candidate.linkage_id();
      return id == locator.linkage || (locator.linkage2 && id == *locator.linkage2);
    };
    auto opened = open_parent(path, locator.paths, identity_ok, chain, location.resolved_path);
    if (!opened) return std::unexpected(opened.error());
    parent = std::move(*opened);
    location.resolved = true;
  }
  image->set_parent(std::move(parent), std::move(location));
  return image;
}

}  // namespace

// The probe and open functions have internal linkage, so code elsewhere reaches them through this
// object.
const ImageFormat vhdx::format{false, probe_vhdx, open_vhdx};

}  // namespace vdiskd::platform::portable
