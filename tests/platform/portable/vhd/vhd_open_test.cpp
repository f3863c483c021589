// What a VHD's open reads: the footer and its copy, the dynamic header and its parent
// locators. Damaged ones give the VirtDisk code for their damage.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/portable/vhd/vhd_damage.h"

namespace vdiskd::testing {
namespace {

using namespace vhd_damage;

class DamagedFiles : public ::testing::TestWithParam<DamageCase> {};
TEST_P(DamagedFiles, AnswerTheirCode) { expect_damage_codes(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Vhd, DamagedFiles, ::testing::Values(
        DamageCase{"truncated_to_the_footer_copy", Type::dynamic, [](std::string& f) { f.resize(512); },
                   ERROR_VHD_SPARSE_HEADER_CORRUPT},
        DamageCase{"truncated_fixed", Type::fixed, [](std::string& f) { f.resize(f.size() - 100); },
                   ERROR_VIRTDISK_NOT_VIRTUAL_DISK},
        // The copy at offset 0 stands in for a damaged trailing footer.
        DamageCase{"trailing_footer_checksum_copy_sound", Type::dynamic,
                   [](std::string& f) { f[f.size() - 512 + 70] ^= 1; }, 0},
        DamageCase{"trailing_footer_gone_copy_sound", Type::differencing,
                   [](std::string& f) { f.replace(f.size() - 512, 8, "XXXXXXXX"); }, 0},
        DamageCase{"both_footer_checksums", Type::dynamic,
                   [](std::string& f) { f[f.size() - 512 + 70] ^= 1; f[70] ^= 1; },
                   ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH},
        DamageCase{"fixed_footer_checksum", Type::fixed, [](std::string& f) { f[f.size() - 512 + 50] ^= 4; },
                   ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH},
        DamageCase{"unknown_disk_type", Type::dynamic,
                   [](std::string& f) { patch_footers(f, [](std::string& s, std::size_t at) { VhdWriter::put32(s, at + 60, 5); }); },
                   ERROR_VHD_FORMAT_UNKNOWN},
        DamageCase{"footer_version_2", Type::dynamic,
                   [](std::string& f) { patch_footers(f, [](std::string& s, std::size_t at) { VhdWriter::put32(s, at + 12, 0x00020000); }); },
                   ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
        DamageCase{"fixed_size_past_the_file", Type::fixed,
                   [](std::string& f) { patch_footers(f, [](std::string& s, std::size_t at) { VhdWriter::put64(s, at + 48, disk_size + 512); }); },
                   ERROR_VHD_INVALID_FILE_SIZE},
        DamageCase{"header_offset_past_the_file", Type::dynamic,
                   [](std::string& f) { patch_footers(f, [](std::string& s, std::size_t at) { VhdWriter::put64(s, at + 16, ~std::uint64_t{0} - 100); }); },
                   ERROR_VHD_SPARSE_HEADER_CORRUPT},
        // Read from where the footer points, not from the bytes that follow the copy.
        DamageCase{"header_moved_away_from_the_copy", Type::dynamic,
                   [](std::string& f) {
                     const std::size_t moved = f.size() - 512;
                     f.insert(moved, f.substr(VhdWriter::header_offset, 1024));
                     f[VhdWriter::header_offset] = 'X';
                     patch_footers(f, [&](std::string& s, std::size_t at) { VhdWriter::put64(s, at + 16, moved); });
                   },
                   0},
        DamageCase{"header_checksum", Type::dynamic, [](std::string& f) { f[512 + 100] ^= 1; },
                   ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH},
        DamageCase{"header_cookie", Type::dynamic,
                   [](std::string& f) { patch_header(f, [](std::string& s, std::size_t at) { s[at] = 'X'; }); },
                   ERROR_VHD_SPARSE_HEADER_CORRUPT},
        DamageCase{"header_version_2", Type::dynamic, [](std::string& f) { header_u32(f, 24, 0x00020000); },
                   ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION},
        DamageCase{"block_size_not_a_power_of_two", Type::dynamic,
                   [](std::string& f) { header_u32(f, VhdWriter::header_block_size, 3 * 512); },
                   ERROR_VHD_INVALID_BLOCK_SIZE},
        DamageCase{"block_size_zero", Type::dynamic, [](std::string& f) { header_u32(f, VhdWriter::header_block_size, 0); },
                   ERROR_VHD_INVALID_BLOCK_SIZE},
        DamageCase{"block_size_below_a_sector", Type::dynamic,
                   [](std::string& f) { header_u32(f, VhdWriter::header_block_size, 256); },
                   ERROR_VHD_INVALID_BLOCK_SIZE},
        DamageCase{"locator_past_the_file", Type::differencing,
                   [](std::string& f) { patch_header(f, [](std::string& s, std::size_t at) { VhdWriter::put64(s, at + 576 + 16, std::uint64_t{1} << 40); }); },
                   ERROR_VHD_SPARSE_HEADER_CORRUPT},
        DamageCase{"locator_absurdly_long", Type::differencing,
                   [](std::string& f) { patch_header(f, [](std::string& s, std::size_t at) { VhdWriter::put32(s, at + 576 + 8, 0x7FFFFFFF); }); },
                   ERROR_VHD_SPARSE_HEADER_CORRUPT}),
    case_name);

// Every single-byte change of the metadata, with the checksums made right again so the
// parsers look further: each open and read either succeeds or fails with a code, in bounded time.
TEST(DamagedFiles, NoByteOfTheMetadataCrashesTheReader) {
  TempDir dir;
  VhdWriter parent(Type::dynamic, disk_size, block);
  parent.save(dir / "parent.vhd");
  VhdWriter writer = make(Type::differencing);
  const std::string sound = writer.parent(parent.id(), {{"W2ru", "parent.vhd"}}).bytes();
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < 2048; ++i) offsets.push_back(i);
  for (std::size_t i = sound.size() - 512; i < sound.size(); ++i) offsets.push_back(i);
  std::vector<std::byte> buf(disk_size);
  int opened = 0;
  for (std::size_t at : offsets) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}}) {
      std::string f = sound;
      f[at] = static_cast<char>(value);
      VhdWriter::seal(f, VhdWriter::footer_checksum, 0, 512);
      VhdWriter::seal(f, VhdWriter::header_checksum, VhdWriter::header_offset, 1024);
      VhdWriter::seal(f, VhdWriter::footer_checksum, f.size() - 512, 512);
      auto image = portable::open_image(portable::File::in_memory(std::make_shared<const std::string>(std::move(f))),
                                        dir / "disk.vhd", {});
      if (!image) continue;
      ++opened;
      const std::uint64_t size = (*image)->virtual_size();
      (void)(*image)->read(0, std::span(buf).first(std::min<std::uint64_t>(size, buf.size())));
      (void)(*image)->extent_at(0, ~std::uint64_t{0});
    }
  }
  EXPECT_GT(opened, 0);
}


}  // namespace
}  // namespace vdiskd::testing
