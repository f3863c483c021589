#pragma once
// Damaged VHDs for the suites of each structure (footer and dynamic header, block table, sector
// bitmaps): a sound image of each type, the field changes that keep the checksums right, and the
// check that a damaged image, opened from memory, gives the VirtDisk code for its damage: never a
// crash, a hang or an allocation sized by a field of the file.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/portable/file/file.h"
#include "platform/portable/vhd/image_reading.h"
#include "support/temp_dir.h"
#include "support/vhd_writer.h"

namespace vdiskd::testing::vhd_damage {

using namespace vdiskd::platform;  // the codes, for the tables of cases

using Type = VhdWriter::Type;
inline constexpr std::uint32_t block = 64 << 10;
inline constexpr std::uint64_t disk_size = 4 * block;

inline VhdWriter make(Type type) {
  VhdWriter w(type, disk_size, block);
  w.fill(0, 4096, 0x11).fill(2 * block, block, 0x22);
  return w;
}

// Field changes that keep the checksums right, so the damage behind them is what is found.
inline void patch_footers(std::string& f, const std::function<void(std::string&, std::size_t)>& change) {
  for (std::size_t at : {f.size() - 512, std::size_t{0}}) {
    change(f, at);
    VhdWriter::seal(f, VhdWriter::footer_checksum, at, 512);
  }
}
inline void patch_header(std::string& f, const std::function<void(std::string&, std::size_t)>& change) {
  change(f, VhdWriter::header_offset);
  VhdWriter::seal(f, VhdWriter::header_checksum, VhdWriter::header_offset, 1024);
}
inline void header_u32(std::string& f, std::size_t field, std::uint32_t v) {
  patch_header(f, [&](std::string& s, std::size_t at) { VhdWriter::put32(s, at + field, v); });
}

struct DamageCase {
  const char* name;
  Type type;
  std::function<void(std::string&)> damage;
  std::uint32_t open_code;  // 0: opens, and then reading the whole disk gives read_code
  std::uint32_t read_code = 0;
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

// The image of the case's type damaged, opened from memory (a differencing one beside its
// parent's file), and read block by block.
inline void expect_damage_codes(const DamageCase& c) {
  TempDir dir;
  VhdWriter parent(Type::dynamic, disk_size, block);
  VhdWriter writer = make(c.type);
  if (c.type == Type::differencing) {
    parent.save(dir / "parent.vhd");
    writer.parent(parent.id(), {{"W2ru", "parent.vhd"}});
  }
  auto bytes = std::make_shared<std::string>(writer.bytes());
  c.damage(*bytes);

  auto image = portable::open_image(portable::File::in_memory(bytes), dir / "disk.vhd", {});
  ASSERT_EQ(image ? 0u : code_of(image.error()), c.open_code) << std::hex << "open code 0x" << (image ? 0u : code_of(image.error()));
  if (!image) return;
  std::vector<std::byte> buf(block);
  std::uint32_t read_code = 0;
  for (std::uint64_t at = 0; at < disk_size && read_code == 0; at += block)
    if (auto r = (*image)->read(at, buf); !r) read_code = code_of(r.error());
  EXPECT_EQ(read_code, c.read_code) << std::hex << "read code 0x" << read_code;
}

inline std::string case_name(const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; }

}  // namespace vdiskd::testing::vhd_damage
