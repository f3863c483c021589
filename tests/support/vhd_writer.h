#pragma once
// Writes small VHD files (fixed, dynamic, differencing) for tests, laid out as the published
// VHD format describes: footer copy at 0, dynamic header at 512, the block allocation table at
// 1536, parent locator data, the blocks (each a sector bitmap padded to 512 bytes, then the
// data), and the footer at the end. All fields big-endian.
//
//   VhdWriter parent(VhdWriter::Type::dynamic, 8 << 20);
//   parent.fill(0, 1 << 20, 0x11);
//   VhdWriter child(VhdWriter::Type::differencing, 8 << 20);
//   child.parent(parent.id(), {{"W2ru", ".\\parent.vhd"}}).fill(4096, 512, 0x22);
//   parent.save(dir / "parent.vhd"); child.save(dir / "child.vhd");
//   std::string guest = child.view_over(parent.view_over(""));

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vdiskd::testing {

class VhdWriter {
 public:
  enum class Type : std::uint32_t { fixed = 2, dynamic = 3, differencing = 4 };
  using Id = std::array<std::uint8_t, 16>;
  struct Locator {
    std::string code;  // "W2ru" (relative) or "W2ku" (absolute)
    std::string path;  // UTF-8; stored as UTF-16 little-endian
  };

  static constexpr std::uint64_t sector = 512;
  static constexpr std::uint64_t header_offset = 512;
  static constexpr std::uint64_t table_offset = 1536;
  // Field offsets, for tests that damage a file on purpose.
  static constexpr std::size_t footer_checksum = 64, footer_disk_type = 60, footer_current_size = 48;
  static constexpr std::size_t header_table_offset = 16, header_max_table_entries = 28, header_block_size = 32,
                               header_checksum = 36, header_parent_id = 40;

  VhdWriter(Type type, std::uint64_t virtual_size, std::uint32_t block_size = 2u << 20)
      : type_(type), virtual_size_(virtual_size), block_size_(block_size) {
    static std::uint8_t next = 1;
    for (std::size_t i = 0; i < id_.size(); ++i) id_[i] = static_cast<std::uint8_t>(next * 31 + i * 7);
    ++next;
  }

  const Id& id() const { return id_; }
  std::uint64_t virtual_size() const { return virtual_size_; }
  VhdWriter& unique_id(const Id& id) {
    id_ = id;
    return *this;
  }
  VhdWriter& parent(const Id& parent_id, std::vector<Locator> locators) {
    parent_id_ = parent_id;
    locators_ = std::move(locators);
    return *this;
  }
  // What the never-written sectors of an allocated block hold in the file: a differencing
  // reader must not return these bytes where the bitmap says "parent".
  VhdWriter& filler(std::uint8_t value) {
    filler_ = static_cast<char>(value);
    return *this;
  }

  // Writes guest bytes (sector-aligned offset and length); their sectors become present.
  VhdWriter& write(std::uint64_t offset, std::string_view data) {
    if (offset % sector || data.size() % sector || offset + data.size() > virtual_size_)
      throw std::invalid_argument("VhdWriter::write needs whole sectors inside the disk");
    for (std::uint64_t done = 0; done < data.size(); done += sector) {
      Block& b = block(static_cast<std::uint32_t>((offset + done) / block_size_));
      std::uint64_t in_block = (offset + done) % block_size_;
      b.data.replace(in_block, sector, data.substr(done, sector));
      b.present[in_block / sector] = true;
    }
    return *this;
  }
  VhdWriter& fill(std::uint64_t offset, std::uint64_t length, std::uint8_t value) {
    return write(offset, std::string(length, static_cast<char>(value)));
  }
  // Allocates a block in which no sector is present yet.
  VhdWriter& allocate(std::uint32_t block_index) {
    block(block_index);
    return *this;
  }

  // The guest view: `below` (the parent's view; shorter means zeros) overlaid with this image.
  std::string view_over(std::string below) const {
    below.resize(virtual_size_, '\0');
    if (type_ != Type::differencing) std::fill(below.begin(), below.end(), '\0');
    for (const auto& [index, b] : blocks_) {
      std::uint64_t start = std::uint64_t{index} * block_size_;
      for (std::uint64_t s = 0; s < block_size_ / sector && start + s * sector < virtual_size_; ++s) {
        if (type_ == Type::differencing && !b.present[s]) continue;
        std::uint64_t n = std::min<std::uint64_t>(sector, virtual_size_ - start - s * sector);
        below.replace(start + s * sector, n, b.data.substr(s * sector, n));
      }
    }
    return below;
  }

  std::string bytes() const {
    std::string file;
    if (type_ == Type::fixed) {
      file = view_over("");
      file += footer(~std::uint64_t{0});
      return file;
    }
    const std::uint64_t entries = (virtual_size_ + block_size_ - 1) / block_size_;
    const std::uint64_t bitmap = ((block_size_ / sector + 7) / 8 + sector - 1) / sector * sector;
    file = footer(header_offset);
    file.resize(table_offset, '\0');
    file.resize(round_up(table_offset + entries * 4), '\xFF');

    std::vector<std::array<std::uint64_t, 3>> placed;  // code, offset, length
    for (const Locator& l : locators_) {
      const std::string data = utf16le(l.path);
      placed.push_back({code_value(l.code), file.size(), data.size()});
      file += data;
      file.resize(round_up(file.size()), '\0');
    }
    for (const auto& [index, b] : blocks_) {
      put32(file, table_offset + std::uint64_t{index} * 4, static_cast<std::uint32_t>(file.size() / sector));
      std::string map(bitmap, '\0');
      for (std::uint64_t s = 0; s < b.present.size(); ++s)
        if (b.present[s]) map[s / 8] = static_cast<char>(map[s / 8] | (0x80 >> (s % 8)));
      file += map;
      file += b.data;
    }

    std::string header(1024, '\0');
    header.replace(0, 8, "cxsparse");
    put64(header, 8, ~std::uint64_t{0});
    put64(header, header_table_offset, table_offset);
    put32(header, 24, 0x00010000);
    put32(header, header_max_table_entries, static_cast<std::uint32_t>(entries));
    put32(header, header_block_size, block_size_);
    if (type_ == Type::differencing) {
      header.replace(header_parent_id, 16, std::string(parent_id_.begin(), parent_id_.end()));
      for (std::size_t i = 0; i < placed.size() && i < 8; ++i) {
        std::size_t at = 576 + i * 24;
        put32(header, at, static_cast<std::uint32_t>(placed[i][0]));
        put32(header, at + 4, static_cast<std::uint32_t>(round_up(placed[i][2]) / sector));
        put32(header, at + 8, static_cast<std::uint32_t>(placed[i][2]));
        put64(header, at + 16, placed[i][1]);
      }
    }
    seal(header, header_checksum);
    file.replace(header_offset, header.size(), header);
    file += footer(header_offset);
    return file;
  }

  void save(const std::filesystem::path& path) const { save_bytes(path, bytes()); }

  // --- helpers for building damaged files -----------------------------------------------
  static void save_bytes(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  static void put32(std::string& s, std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
  }
  static void put64(std::string& s, std::uint64_t at, std::uint64_t v) {
    put32(s, at, static_cast<std::uint32_t>(v >> 32));
    put32(s, at + 4, static_cast<std::uint32_t>(v));
  }
  // Sets the checksum of the structure of `size` bytes at `at` whose checksum field is at
  // `at + checksum_at` (64 for a footer, 36 for a dynamic header).
  static void seal(std::string& s, std::size_t checksum_at, std::uint64_t at = 0, std::size_t size = 0) {
    if (size == 0) size = s.size() - at;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i)
      if (i < checksum_at || i >= checksum_at + 4) sum += static_cast<std::uint8_t>(s[at + i]);
    put32(s, at + checksum_at, ~sum);
  }

 private:
  struct Block {
    std::string data;
    std::vector<bool> present;
  };

  Block& block(std::uint32_t index) {
    auto it = blocks_.find(index);
    if (it == blocks_.end())
      it = blocks_.emplace(index, Block{std::string(block_size_, filler_), std::vector<bool>(block_size_ / sector)}).first;
    return it->second;
  }
  static std::string utf16le(const std::string& utf8) {
    std::string out;
    auto unit = [&](std::uint32_t u) { out += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)}; };
    for (std::size_t i = 0; i < utf8.size();) {
      const auto b = static_cast<std::uint8_t>(utf8[i]);
      const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      std::uint32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
      for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = cp << 6 | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
      i += n;
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
    }
    return out;
  }
  static std::uint64_t round_up(std::uint64_t v) { return (v + sector - 1) / sector * sector; }
  static std::uint32_t code_value(const std::string& code) {
    std::uint32_t v = 0;
    for (char c : code) v = v << 8 | static_cast<std::uint8_t>(c);
    return v;
  }

  std::string footer(std::uint64_t data_offset) const {
    std::string f(512, '\0');
    f.replace(0, 8, "conectix");
    put32(f, 8, 2);
    put32(f, 12, 0x00010000);
    put64(f, 16, data_offset);
    f.replace(28, 4, "vdkd");
    put32(f, 32, 0x00010000);
    f.replace(36, 4, "Wi2k");
    put64(f, 40, virtual_size_);
    put64(f, footer_current_size, virtual_size_);
    put32(f, footer_disk_type, static_cast<std::uint32_t>(type_));
    f.replace(68, 16, std::string(id_.begin(), id_.end()));
    seal(f, footer_checksum);
    return f;
  }

  Type type_;
  std::uint64_t virtual_size_;
  std::uint32_t block_size_;
  Id id_{};
  Id parent_id_{};
  std::vector<Locator> locators_;
  char filler_ = '\0';
  std::map<std::uint32_t, Block> blocks_;
};

}  // namespace vdiskd::testing
