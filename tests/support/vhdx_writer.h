/*
 * Builds a complete VHDX image as one string from settings recorded beforehand. The chained
 * setters only store blocks, parent, extra metadata items and log wishes; build() does the work
 * and write() saves its result. build() first assigns every payload and bitmap block a file
 * offset, because the BAT entries must quote them, then fills in headers, region tables, metadata,
 * BAT and payloads, and adds a log if one was asked for. A test may edit the finished string and
 * then call a vhdx_fix_ function to make that structure's checksum match again.
 */
#pragma once
// A small writer of VHDX test images after the public MS-VHDX format document: dynamic and
// differencing disks with chosen block states (full, 'zero', partially present with a sector
// bitmap), a parent locator, extra metadata items, and a dirty log whose entries carry BAT
// updates and zeroed ranges that a reader must replay. Everything is built in memory.
//
// Layout: identifier 0, headers 64/128 KiB, region tables 192/256 KiB, log 1 MiB (1 MiB long),
// metadata 2 MiB (1 MiB long), BAT 3 MiB, payload blocks after it in block order, then sector
// bitmap blocks.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vdiskd::testing {

using VhdxGuid = std::array<std::uint8_t, 16>;

namespace vhdx_writer_detail {

inline constexpr std::uint64_t MiB = 1024 * 1024;

// Bitwise, reflected CRC-32C. The inversion on entry undoes the one on exit, so passing an earlier
// result as `crc` continues over the next piece. The text "123456789" gives 0xE3069283.
inline std::uint32_t crc32c(const char* data, std::size_t n, std::uint32_t crc = 0) {
  std::uint32_t c = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= static_cast<std::uint8_t>(data[i]);
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

// VHDX integers are little-endian, so 0x1234 is stored as 34 12. The put functions overwrite bytes
// in place and never grow the string; the caller must have sized it.
inline void put16(std::string& b, std::size_t at, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put64(std::string& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put_bytes(std::string& b, std::size_t at, const void* p, std::size_t n) { std::memcpy(b.data() + at, p, n); }

// GUID from its text form's fields, as stored on disk (Data1..3 little-endian).
inline VhdxGuid guid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::uint64_t d4) {
  VhdxGuid g{};
  for (int i = 0; i < 4; ++i) g[i] = static_cast<std::uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<std::uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<std::uint8_t>(d3 >> (8 * i));
  // The last eight bytes go in reading order, highest byte first, unlike the three fields before
  // them: 0x9D64115E9BFD4A08 is stored as 9D 64 11 5E and so on.
  for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<std::uint8_t>(d4 >> (8 * (7 - i)));
  return g;
}

// Inverse of guid(): reads the first three fields back as little-endian and prints the rest in
// byte order, in braces and lower case. The parent locator stores GUIDs in this form.
inline std::string guid_text(const VhdxGuid& g) {
  auto le = [&](int at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | g[at + i];
    return v;
  };
  char text[64];
  std::snprintf(text, sizeof text, "{%08llx-%04llx-%04llx-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long long>(le(0, 4)), static_cast<unsigned long long>(le(4, 2)),
                static_cast<unsigned long long>(le(6, 2)), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

// Adds a zero high byte to each char, which is right for ASCII only; a multi-byte UTF-8 character
// would turn into several wrong units.
inline std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace vhdx_writer_detail

// A GUID whose bytes are all `seed` apart from the last, handy for distinct test identities.
inline VhdxGuid vhdx_test_guid(std::uint8_t seed) {
  VhdxGuid g{};
  g.fill(seed);
  // The XOR keeps even seed 0 from giving the all-zero GUID, which in a header's log field means
  // "no log". Seed 0x4C ends in 0x16.
  g[15] = static_cast<std::uint8_t>(seed ^ 0x5A);
  return g;
}

// Recomputes the CRC-32C of a header copy (0 or 1) or region table copy (0 or 1) after a test
// edited it on purpose.
inline void vhdx_fix_header_checksum(std::string& file, int copy) {
  using namespace vhdx_writer_detail;
  const std::size_t at = (copy == 0 ? 64 : 128) * 1024;
  // The checksum is defined over the structure with its own field zero, so the old value must be
  // cleared before the CRC is taken.
  put32(file, at + 4, 0);
  put32(file, at + 4, crc32c(file.data() + at, 4096));
}
inline void vhdx_fix_region_checksum(std::string& file, int copy) {
  using namespace vhdx_writer_detail;
  const std::size_t at = (copy == 0 ? 192 : 256) * 1024;
  put32(file, at + 4, 0);
  // Covers the whole 64 KiB of the table, not just the entries in use, so an edit anywhere in it
  // needs this call.
  put32(file, at + 4, crc32c(file.data() + at, 64 * 1024));
}

// Setters may come in any order, since offsets are worked out only when asked for. Describing a
// block again replaces its earlier description.
class VhdxWriter {
 public:
  static constexpr std::uint64_t log_offset = 1 * vhdx_writer_detail::MiB;
  static constexpr std::uint64_t log_length = 1 * vhdx_writer_detail::MiB;
  static constexpr std::uint64_t metadata_offset = 2 * vhdx_writer_detail::MiB;
  // The BAT is the last of the fixed offsets because its length varies with the disk; payload
  // blocks start where it ends.
  static constexpr std::uint64_t bat_offset = 3 * vhdx_writer_detail::MiB;

  // Setting a parent makes the disk differencing: it changes the BAT entry count, the file
  // parameters flag and the metadata items.
  struct Parent {
    VhdxGuid linkage{};
    std::optional<VhdxGuid> linkage2;
    std::string relative_path, volume_path, absolute_win32_path;  // empty: entry left out
  };

  // Sizes are taken as given. The block size must be non-zero and a multiple of the sector size,
  // as the layout arithmetic divides by both.
  explicit VhdxWriter(std::uint64_t virtual_size, std::uint32_t block_size = 1 << 20,
                      std::uint32_t logical_sector_size = 512)
      : virtual_size_(virtual_size), block_size_(block_size), sector_(logical_sector_size) {}

  VhdxWriter& data_write_guid(const VhdxGuid& g) { data_write_guid_ = g; return *this; }
  VhdxWriter& parent(Parent p) { parent_ = std::move(p); return *this; }

  // A fully present block; data shorter than the block is padded with zeros.
  VhdxWriter& full_block(std::uint64_t block, std::string data) {
    // Data longer than the block is cut here, so each stored payload is exactly block_size_ bytes,
    // which build() relies on when copying.
    data.resize(block_size_, '\0');
    blocks_[block] = Block{6, std::move(data), {}};
    return *this;
  }
  // State 2 takes no space in the file: the BAT entry holds the state alone, with no offset.
  VhdxWriter& zero_block(std::uint64_t block) { blocks_[block] = Block{2, {}, {}}; return *this; }
  // Sectors [first, last) of the block come from this file (data at their place in `data`);
  // the rest from the parent.
  VhdxWriter& partial_block(std::uint64_t block, std::string data,
                            std::vector<std::pair<std::uint64_t, std::uint64_t>> present_sectors) {
    data.resize(block_size_, '\0');
    // Sector numbers count logical sectors from the start of this block, not of the disk. State 7
    // makes build() add a bitmap block for the chunk.
    blocks_[block] = Block{7, std::move(data), std::move(present_sectors)};
    return *this;
  }
  // A metadata item this reader does not know.
  VhdxWriter& extra_metadata_item(const VhdxGuid& id, bool required) {
    extra_items_.push_back({id, required});
    return *this;
  }
  // Dirty log: the BAT entries of these (present) blocks read as not present in place; their
  // real values are only in the log's first entry.
  VhdxWriter& log_bat_updates_for(std::set<std::uint64_t> blocks) { logged_blocks_ = std::move(blocks); return *this; }
  // Dirty log: a zero descriptor over [file_offset, file_offset + length) in a second entry.
  VhdxWriter& log_zero(std::uint64_t file_offset, std::uint64_t length) {
    // Ranges add up over calls, whereas log_bat_updates_for replaces its set. Either one alone
    // makes the log dirty.
    log_zeros_.push_back({file_offset, length});
    return *this;
  }

  // Dirty log: where in the circular log (in 4 KiB sectors) the first entry starts; entries
  // that run past the log's end wrap to its start.
  VhdxWriter& log_start_sector(std::uint64_t sector) { log_start_ = sector; return *this; }

  // Payload blocks per sector bitmap block: a 1 MiB bitmap has 2^23 bits, one per logical sector.
  // With 512-byte sectors and 1 MiB blocks that is 4096.
  std::uint64_t chunk_ratio() const { return (std::uint64_t{1} << 23) * sector_ / block_size_; }
  std::uint64_t data_blocks() const { return (virtual_size_ + block_size_ - 1) / block_size_; }
  // A differencing disk has a bitmap entry after every chunk, a short last one included; other
  // disks have one only between chunks. For 5000 blocks at ratio 4096 that is 2 * 4097 = 8194
  // entries against 5001. An empty disk is handled apart because n - 1 would wrap.
  std::uint64_t bat_entries() const {
    const std::uint64_t n = data_blocks(), r = chunk_ratio();
    if (parent_) return (n + r - 1) / r * (r + 1);
    return n == 0 ? 0 : n + (n - 1) / r;
  }
  std::uint64_t bat_length() const {
    const std::uint64_t MiB = vhdx_writer_detail::MiB;
    // Whole MiB, and at least one, so the region exists even for a disk without blocks. One MiB
    // holds 131072 entries.
    return std::max<std::uint64_t>(MiB, (bat_entries() * 8 + MiB - 1) / MiB * MiB);
  }
  // Where a present block's payload lies in the file.
  std::uint64_t block_file_offset(std::uint64_t block) const {
    // Repeats the placement walk of build() and must stay in step with it. Recording a
    // lower-numbered block later moves the answer. Zero blocks and blocks never recorded give 0,
    // which is no payload offset.
    std::uint64_t at = bat_offset + bat_length();
    for (const auto& [b, blk] : blocks_) {
      if (blk.state == 2) continue;
      if (b == block) return at;
      at += block_size_;
    }
    return 0;
  }

  std::string build() const {
    using namespace vhdx_writer_detail;
    // Without a log wish the log GUID stays zero and the log area is left empty, so a reader has
    // nothing to replay.
    const bool dirty = !logged_blocks_.empty() || !log_zeros_.empty();
    // Payload and bitmap placement.
    std::uint64_t end = bat_offset + bat_length();
    std::map<std::uint64_t, std::uint64_t> block_at;
    for (const auto& [b, blk] : blocks_)
      if (blk.state != 2) {
        block_at[b] = end;
        end += block_size_;
      }
    // Partial blocks in the same chunk share one bitmap block, so it is keyed by chunk number and
    // placed once.
    std::map<std::uint64_t, std::uint64_t> bitmap_at;
    for (const auto& [b, blk] : blocks_)
      if (blk.state == 7 && !bitmap_at.count(b / chunk_ratio())) {
        bitmap_at[b / chunk_ratio()] = end;
        end += MiB;
      }
    // The final size is known here and everything later is written in place. Fields not set below,
    // reserved ones among them, stay zero.
    std::string f(end, '\0');

    put_bytes(f, 0, "vhdxfile", 8);
    const std::string creator = utf16le("vdiskd test writer");
    put_bytes(f, 8, creator.data(), creator.size());

    const VhdxGuid log_guid = dirty ? vhdx_test_guid(0x4C) : VhdxGuid{};
    for (int copy = 0; copy < 2; ++copy) {
      const std::size_t at = (copy == 0 ? 64 : 128) * 1024;
      put_bytes(f, at, "head", 4);
      // The copies get sequence numbers 1 and 2, so the second is the current header while both
      // are valid; if a test damages it, the first takes over.
      put64(f, at + 8, 1 + copy);
      const VhdxGuid file_write = vhdx_test_guid(0x46);
      put_bytes(f, at + 16, file_write.data(), 16);
      put_bytes(f, at + 32, data_write_guid_.data(), 16);
      put_bytes(f, at + 48, log_guid.data(), 16);
      put16(f, at + 64, 0);
      put16(f, at + 66, 1);
      put32(f, at + 68, static_cast<std::uint32_t>(log_length));
      put64(f, at + 72, log_offset);
      vhdx_fix_header_checksum(f, copy);
    }
    for (int copy = 0; copy < 2; ++copy) {
      const std::size_t at = (copy == 0 ? 192 : 256) * 1024;
      put_bytes(f, at, "regi", 4);
      put32(f, at + 8, 2);
      const VhdxGuid bat = guid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
      const VhdxGuid meta = guid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);
      put_bytes(f, at + 16, bat.data(), 16);
      put64(f, at + 32, bat_offset);
      put32(f, at + 40, static_cast<std::uint32_t>(bat_length()));
      // Marks the region as required, as the same field does for the metadata region below.
      put32(f, at + 44, 1);
      put_bytes(f, at + 48, meta.data(), 16);
      put64(f, at + 64, metadata_offset);
      put32(f, at + 72, static_cast<std::uint32_t>(MiB));
      put32(f, at + 76, 1);
      vhdx_fix_region_checksum(f, copy);
    }
    write_metadata(f);

    // BAT, with the logged blocks' entries left stale when the log carries them.
    std::string bat(bat_length(), '\0');
    // Skips the bitmap entry that closes each earlier chunk: at ratio 4096, block 4095 has index
    // 4095 but block 4096 has index 4097.
    auto entry_index = [&](std::uint64_t b) { return b + b / chunk_ratio(); };
    for (const auto& [b, blk] : blocks_) {
      std::uint64_t entry = blk.state;
      // The state sits in the low bits and the offset in the high ones, so OR joins them when
      // offsets are whole MiB. A full block 0 at 4 MiB gives 0x400006.
      if (blk.state != 2) entry |= block_at[b];
      put64(bat, entry_index(b) * 8, entry);
    }
    // A chunk's bitmap entry follows its payload entries, at index 4096 for chunk 0 with ratio
    // 4096. State 6 marks it present.
    for (const auto& [chunk, at] : bitmap_at) put64(bat, (chunk * (chunk_ratio() + 1) + chunk_ratio()) * 8, at | 6);
    // The file gets the stale copy, while the complete `bat` goes to write_log; a reader that
    // skips replay therefore sees the logged blocks as not present.
    std::string stale = bat;
    for (std::uint64_t b : logged_blocks_) put64(stale, entry_index(b) * 8, 0);
    put_bytes(f, bat_offset, stale.data(), stale.size());

    for (const auto& [b, at] : block_at) put_bytes(f, at, blocks_.at(b).data.data(), block_size_);
    for (const auto& [b, blk] : blocks_) {
      if (blk.state != 7) continue;
      const std::uint64_t base = bitmap_at[b / chunk_ratio()];
      // The bitmap covers the whole chunk, so a block's bits start at its place in it: block 1
      // with 1 MiB blocks and 512-byte sectors starts at bit 2048, byte 256.
      const std::uint64_t first_sector = (b % chunk_ratio()) * (block_size_ / sector_);
      for (const auto& [s0, s1] : blk.present)
        for (std::uint64_t s = s0; s < s1; ++s) {
          const std::uint64_t bit = first_sector + s;
          // Lowest bit first, the reverse of the VHD bitmap order. OR keeps the bits of other
          // blocks in the same bitmap.
          f[base + bit / 8] = static_cast<char>(f[base + bit / 8] | (1 << (bit % 8)));
        }
    }
    if (dirty) write_log(f, bat, log_guid, entry_index);
    return f;
  }

  std::filesystem::path write(const std::filesystem::path& path) const {
    const std::string bytes = build();
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  // `state` is the BAT payload state: 2 zero, 6 fully present, 7 partially present. `data` is
  // empty for state 2, and `present` is filled only for state 7.
  struct Block {
    std::uint8_t state = 0;
    std::string data;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> present;
  };
  struct Item {
    VhdxGuid id;
    bool required;
  };

  // Collects the items first, then writes one table entry per item and its bytes, so the count and
  // offsets follow from the list.
  void write_metadata(std::string& f) const {
    using namespace vhdx_writer_detail;
    const std::size_t region = metadata_offset;
    put_bytes(f, region, "metadata", 8);
    std::vector<std::tuple<VhdxGuid, std::string, std::uint32_t>> items;
    auto item = [&](VhdxGuid id, std::string bytes, std::uint32_t flags) { items.emplace_back(id, std::move(bytes), flags); };
    std::string params(8, '\0');
    put32(params, 0, block_size_);
    // Bit 1 of this field tells the reader that the disk has a parent.
    put32(params, 4, parent_ ? 2u : 0u);
    // In the item flags 4 means required and 2 means the item describes the virtual disk, so 6 is
    // both.
    item(guid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B), params, 4);
    std::string size(8, '\0');
    put64(size, 0, virtual_size_);
    item(guid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8), size, 6);
    const VhdxGuid page83 = vhdx_test_guid(0x83);
    item(guid(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746), std::string(page83.begin(), page83.end()), 6);
    std::string logical(4, '\0');
    put32(logical, 0, sector_);
    item(guid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F), logical, 6);
    std::string physical(4, '\0');
    put32(physical, 0, 4096);
    item(guid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556), physical, 6);
    if (parent_) item(guid(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0C), parent_locator(), 4);
    // The contents are arbitrary. A reader must refuse the file when it does not know a required
    // item, and may ignore an optional one.
    for (const Item& extra : extra_items_) item(extra.id, std::string(8, '\x11'), extra.required ? 4u : 0u);

    put16(f, region + 10, static_cast<std::uint16_t>(items.size()));
    // Item data starts behind the 64 KiB table, and the offsets stored in entries count from the
    // start of the metadata region.
    std::uint32_t data_at = 64 * 1024;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& [id, bytes, flags] = items[i];
      const std::size_t e = region + 32 + i * 32;
      put_bytes(f, e, id.data(), 16);
      put32(f, e + 16, data_at);
      put32(f, e + 20, static_cast<std::uint32_t>(bytes.size()));
      put32(f, e + 24, flags);
      put_bytes(f, region + data_at, bytes.data(), bytes.size());
      // Keeps items on 8-byte boundaries: a 4-byte sector size still moves the next item on by 8.
      data_at += static_cast<std::uint32_t>((bytes.size() + 7) / 8 * 8);
    }
  }

  // Call only with a parent set. A 20-byte header and 12 bytes per entry come first, then the
  // strings.
  std::string parent_locator() const {
    using namespace vhdx_writer_detail;
    std::vector<std::pair<std::string, std::string>> entries;
    entries.emplace_back("parent_linkage", guid_text(parent_->linkage));
    if (parent_->linkage2) entries.emplace_back("parent_linkage2", guid_text(*parent_->linkage2));
    if (!parent_->relative_path.empty()) entries.emplace_back("relative_path", parent_->relative_path);
    if (!parent_->volume_path.empty()) entries.emplace_back("volume_path", parent_->volume_path);
    if (!parent_->absolute_win32_path.empty()) entries.emplace_back("absolute_win32_path", parent_->absolute_win32_path);
    std::string out(20 + entries.size() * 12, '\0');
    const VhdxGuid type = guid(0xB04AEFB7, 0xD19E, 0x4A81, 0xB78925B8E9445913);
    put_bytes(out, 0, type.data(), 16);
    put16(out, 18, static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string key = utf16le(entries[i].first), value = utf16le(entries[i].second);
      // The current size is where the next string will land, so each offset is stored just before
      // its append. With one entry the key "parent_linkage" starts at 32, takes 28 bytes, and the
      // value starts at 60.
      put32(out, 20 + i * 12, static_cast<std::uint32_t>(out.size()));
      put16(out, 20 + i * 12 + 8, static_cast<std::uint16_t>(key.size()));
      out += key;
      put32(out, 20 + i * 12 + 4, static_cast<std::uint32_t>(out.size()));
      put16(out, 20 + i * 12 + 10, static_cast<std::uint16_t>(value.size()));
      out += value;
    }
    return out;
  }

  // Entry 1 (sequence 10) rewrites the BAT pages of the logged blocks; entry 2 (sequence 11)
  // zeroes the requested ranges and names entry 1 as its tail. A leftover entry of another
  // log (a different GUID) follows, which a reader must ignore.
  template <class EntryIndex>
  void write_log(std::string& f, const std::string& bat, const VhdxGuid& log_guid, EntryIndex entry_index) const {
    using namespace vhdx_writer_detail;
    std::set<std::uint64_t> pages;
    // The log replaces whole 4 KiB pages of 512 BAT entries, so blocks in the same page need one
    // update, and the set drops the repeats.
    for (std::uint64_t b : logged_blocks_) pages.insert(entry_index(b) * 8 / 4096);
    const std::uint64_t sectors_in_log = log_length / 4096;
    std::uint64_t position = (log_start_ % sectors_in_log) * 4096;
    // Writes one log entry at `position` and moves it past the entry. All entries together must
    // fit the 256 sectors of the log, or a later one overwrites the first.
    auto entry = [&](std::uint64_t sequence, std::uint64_t tail, const VhdxGuid& guid_of_entry,
                     const std::vector<std::pair<std::uint64_t, std::uint64_t>>& zeros,
                     const std::set<std::uint64_t>& data_pages) {
      const std::size_t count = zeros.size() + data_pages.size();
      // The 64-byte header and the 32-byte descriptors share the leading sectors: 126 descriptors
      // exactly fill one, and the next needs a second.
      const std::size_t descriptor_sectors = (64 + count * 32 + 4095) / 4096;
      const std::size_t sectors = descriptor_sectors + data_pages.size();
      std::string e(sectors * 4096, '\0');
      put_bytes(e, 0, "loge", 4);
      put32(e, 8, static_cast<std::uint32_t>(e.size()));
      put32(e, 12, static_cast<std::uint32_t>(tail));
      put64(e, 16, sequence);
      put32(e, 24, static_cast<std::uint32_t>(count));
      put_bytes(e, 32, guid_of_entry.data(), 16);
      put64(e, 48, f.size());
      put64(e, 56, f.size());
      std::size_t d = 64;
      for (const auto& [offset, length] : zeros) {
        put_bytes(e, d, "zero", 4);
        put64(e, d + 8, length);
        put64(e, d + 16, offset);
        put64(e, d + 24, sequence);
        d += 32;
      }
      std::size_t sector = descriptor_sectors;
      for (std::uint64_t page : data_pages) {
        // A data sector uses its first 8 and last 4 bytes for its own marks, so those bytes of the
        // page travel in the descriptor and only the middle 4084 in the sector.
        const char* src = bat.data() + page * 4096;
        put_bytes(e, d, "desc", 4);
        put_bytes(e, d + 4, src + 4092, 4);
        put_bytes(e, d + 8, src, 8);
        put64(e, d + 16, bat_offset + page * 4096);
        put64(e, d + 24, sequence);
        d += 32;
        const std::size_t s = sector * 4096;
        put_bytes(e, s, "data", 4);
        // The sequence number is split over both ends of the sector, which lets a reader detect
        // one that was only partly written.
        put32(e, s + 4, static_cast<std::uint32_t>(sequence >> 32));
        put_bytes(e, s + 8, src + 8, 4084);
        put32(e, s + 4092, static_cast<std::uint32_t>(sequence));
        ++sector;
      }
      // Taken over the complete entry while its checksum field is still zero, so nothing in `e`
      // may change afterwards.
      put32(e, 4, crc32c(e.data(), e.size()));
      for (std::size_t s = 0; s < sectors; ++s) {
        put_bytes(f, log_offset + position, e.data() + s * 4096, 4096);
        // Wrapping sector by sector lets an entry straddle the end: from start sector 255 its
        // second sector lands at the log's start.
        position = (position + 4096) % log_length;
      }
    };
    // Saved before entry() moves `position`, because both live entries name this place as their
    // tail.
    const std::uint64_t first = position;
    // Written even with no pages to update, as the second entry needs it as its tail.
    entry(10, first, log_guid, {}, pages);
    if (!log_zeros_.empty()) entry(11, first, log_guid, log_zeros_, {});
    // Names itself as tail and has a valid checksum and the next sequence number, so only its GUID
    // shows that it does not belong.
    entry(12, position, vhdx_test_guid(0x99), {}, {});
  }

  std::uint64_t virtual_size_;
  std::uint32_t block_size_;
  std::uint32_t sector_;
  VhdxGuid data_write_guid_ = vhdx_test_guid(0xD1);
  std::optional<Parent> parent_;
  // Ordered by block number, which fixes the order of payloads in the file.
  std::map<std::uint64_t, Block> blocks_;
  std::vector<Item> extra_items_;
  std::set<std::uint64_t> logged_blocks_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> log_zeros_;
  std::uint64_t log_start_ = 0;
};

}  // namespace vdiskd::testing
