/*
 * Turns the metadata region of a VHDX file into one checked Metadata value. read_metadata loads
 * the item table, lets read_items_at_once fetch the system items with a single read where it can,
 * then walks the entries and takes each item from that buffer or by a read of its own. A parent
 * locator item goes through parse_parent_locator, which hands the linkage texts to
 * parse_guid_text. Missing items and impossible sizes are judged only after the walk, so the
 * entries may come in any order. The first fault found ends the read and is returned as a value.
 */
#include "platform/portable/vhdx/vhdx_metadata.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "platform/portable/vhdx/vhdx_format.h"
#include "platform/wide_text.h"

namespace vdiskd::platform::portable::vhdx {
namespace {

// Caps what one table entry can make read_metadata allocate, since the length comes straight from
// the file.
constexpr std::uint64_t max_item_length = 1 * MiB;
constexpr std::size_t table_header_size = 32;
constexpr std::size_t table_entry_size = 32;
constexpr std::size_t locator_header_size = 20;
constexpr std::size_t locator_entry_size = 12;

bool is_sector_size(std::uint32_t v) { return v == 512 || v == 4096; }


// Files each path under the slot of its key and copies the filled slots out at the end, so the
// result follows the order of path_keys, not that of the file. Unknown keys are passed over, and a
// repeated key keeps its last value.
std::expected<ParentLocator, Fault> parse_parent_locator(std::span<const std::byte> item) {
  if (item.size() < locator_header_size) return std::unexpected(Fault::metadata_corrupt);
  if (guid_at(item, 0) != vhdx_locator_type_guid) return std::unexpected(Fault::metadata_corrupt);
  const std::size_t count = le16(item, 18);
  // The count has 16 bits, so the sum cannot overflow: it is at most 20 + 65535 * 12 = 786440.
  // Three entries need 56 bytes.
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
    // Offsets count from the start of the item. Each is compared with the size before it is
    // subtracted, so nothing wraps: in a 100-byte item, offset 90 leaves 10 bytes and a length of
    // 12 is refused.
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
    for (std::size_t k = 0; k < path_keys.size(); ++k)
      if (key == path_keys[k]) paths[k] = std::move(value);
  }
  // Only parent_linkage is a must; parent_linkage2 and the paths may be absent.
  if (!have_linkage) return std::unexpected(Fault::metadata_corrupt);
  for (auto& p : paths)
    if (p) locator.paths.push_back(std::move(*p));
  return locator;
}

}  // namespace

// Braces come off only as a pair, so a lone one leaves 37 characters and fails. The length test
// covers 32 digits and 4 hyphens, which is why the loops below can index text without a bounds
// check.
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
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return std::nullopt;
      // Each digit pushes the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
      parts[p] = parts[p] << 4 | static_cast<std::uint64_t>(v);
    }
  }
  // The last two groups share one 64-bit value: a959 and 5e4bf1288bfb become 0xa9595e4bf1288bfb.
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

// Bytes already held are kept, which read_metadata relies on when it extends a table it has partly
// read.
void grow(ReadBuffer& buffer, std::size_t n) { buffer.resize(n, boost::container::default_init); }
std::span<std::byte> bytes_of(ReadBuffer& buffer) { return {buffer.data(), buffer.size()}; }
std::span<const std::byte> bytes_of(const ReadBuffer& buffer) { return {buffer.data(), buffer.size()}; }

// The bytes of the system items the table names, if they lie close together and can be read
// in one go; nothing otherwise, and each item is read on its own (where its faults show).
struct ItemBytes {
  std::uint64_t offset = 0;  // within the region
  ReadBuffer buffer;

  // Gives a view into buffer, valid only while the buffer is left alone. The tests are ordered so
  // that no subtraction wraps: with offset 70000 and 40 bytes held, a request for 8 bytes at 70016
  // yields bytes 16 to 23.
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

// Only a shortcut: entries with bad ranges are skipped here without a fault, because the walk in
// read_metadata checks each entry again and reports it.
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
  // With no usable entry lo stays at its maximum and hi at 0, so the first test also covers an
  // empty table. Items of 8 bytes at 70000 and 4 bytes at 70016 give one read of 20 bytes, the gap
  // included.
  if (hi <= lo || hi - lo > items_read_at_once) return;
  grow(items.buffer, static_cast<std::size_t>(hi - lo));
  // An empty buffer makes find refuse every request, so a failed read here leads to single reads
  // later.
  if (!view.read(region.offset + lo, bytes_of(items.buffer))) items.buffer.clear();
  items.offset = lo;
}

}  // namespace

std::expected<Metadata, Fault> read_metadata(const FileView& view, const Region& region) {
  // Header and entries in one read where the file allows; a short file is looked at as before,
  // piece by piece, so that its fault is the same.
  ReadBuffer table;
  grow(table, table_first_read);
  if (!view.read(region.offset, bytes_of(table))) {
    // Shrinks to the header alone. With five entries the end is then 32 + 5 * 32 = 192, and the
    // remaining 160 bytes are read further down.
    table.resize(table_header_size);
    if (!view.read(region.offset, bytes_of(table))) return std::unexpected(Fault::truncated);
  }
  std::span<const std::byte> head = bytes_of(std::as_const(table)).first(table_header_size);
  if (!signature_is(head, 0, "metadata", 8)) return std::unexpected(Fault::metadata_corrupt);
  const std::size_t count = le16(head, 10);
  if (count > max_metadata_entries) return std::unexpected(Fault::metadata_corrupt);
  const std::size_t entries_end = table_header_size + count * table_entry_size;
  if (entries_end > table.size()) {
    const std::size_t had = table.size();
    grow(table, entries_end);
    if (!view.read(region.offset + had, bytes_of(table).subspan(had))) return std::unexpected(Fault::truncated);
  }
  // Taken only after the table has its final size, since growing may move the bytes and leave
  // earlier spans such as head dangling.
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
    // Offset and length are 32-bit values held in 64 bits, so their sum cannot wrap. An item of
    // length 0 must also have offset 0.
    if (length > max_item_length || (length == 0 && offset != 0) ||
        (length != 0 && (offset < metadata_table_size || offset + length > region.length)))
      return std::unexpected(Fault::metadata_corrupt);
    // The span it returns may point into own, which the next item read singly overwrites, so
    // values are copied out before the walk goes on. Items longer than min_length are accepted and
    // their extra bytes ignored.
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
      // These flags come from the item's content and hide the table entry's flags of the same
      // name.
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
      return std::unexpected(Fault::unknown_required);
    }
  }
  if (!have_parameters || !have_size || !have_logical || !have_physical) return std::unexpected(Fault::metadata_corrupt);
  // A power of two shares no bit with the number below it; 3 MiB fails, as 0x300000 & 0x2fffff is
  // 0x200000. Zero would pass that test alone.
  if (meta.block_size < min_block_size || meta.block_size > max_block_size ||
      (meta.block_size & (meta.block_size - 1)) != 0)
    return std::unexpected(Fault::block_size);
  if (!is_sector_size(meta.logical_sector_size) || !is_sector_size(meta.physical_sector_size))
    return std::unexpected(Fault::metadata_corrupt);
  // Must follow the sector size check, which rules out a division by zero.
  if (meta.virtual_size > max_virtual_size || meta.virtual_size % meta.logical_sector_size != 0)
    return std::unexpected(Fault::virtual_size);
  // A locator without the has_parent flag has been parsed, and its faults reported, but is then
  // dropped.
  if (meta.has_parent) {
    if (!locator) return std::unexpected(Fault::metadata_corrupt);
    meta.parent = std::move(*locator);
  }
  return meta;
}

}  // namespace vdiskd::platform::portable::vhdx
