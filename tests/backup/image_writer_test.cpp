// The images a restore writes, read back three ways: qemu-img (check, compare against the raw
// bytes the writes add up to), the service's own portable reader (guest bytes, size, and for a
// VHDX which blocks are present), and the file itself (size, holes).

#include "backup/image_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/portable/image.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"

namespace vdiskd::backup {
namespace {

using testing::quoted;
using testing::run_command;

constexpr std::uint64_t MiB = 1024 * 1024;
// The block size the VHDX writer takes for disks up to 1 TiB.
constexpr std::uint64_t vhdx_block = MiB;

struct Write {
  std::uint64_t offset;
  std::uint64_t length;
  char pattern;
};

struct Case {
  const char* name;
  std::uint64_t size;
  std::vector<Write> writes;
  bool vhdx_only = false;  // a layout only the VHDX has, on a disk too large to read whole elsewhere
};

const Case cases[] = {
    {"empty_disk", 8 * MiB, {}},
    {"one_byte_at_zero", 4 * MiB, {{0, 1, '\x5A'}}},
    {"write_across_a_block_boundary", 4 * MiB, {{vhdx_block - 100, 300, '\x11'}}},
    // 3 MiB and three sectors: the last block is short, and the write ends at the disk's last byte.
    {"write_ending_at_the_last_byte", 3 * MiB + 1536, {{3 * MiB + 1536 - 1000, 1000, '\x22'}}},
    {"scattered_writes",
     16 * MiB,
     {{4096, 4096, '\x01'},
      {9000, 17, '\x02'},
      {3 * MiB + 512, 5 * MiB / 2, '\x03'},  // three blocks, none of them whole
      {7 * MiB, MiB, '\x04'},                // exactly one block
      {12 * MiB - 1, 2, '\x05'},
      {16 * MiB - 512, 512, '\x06'}}},
    // Not a whole number of MiB, written from the first byte to the last in one call.
    {"whole_disk_not_whole_mib", 2 * MiB + 7 * 512, {{0, 2 * MiB + 7 * 512, '\x33'}}},
    // Past the first 4096 blocks the BAT holds a sector bitmap entry between the payload entries.
    {"blocks_of_the_second_bat_chunk",
     4096 * MiB + 2 * MiB,
     {{4095 * MiB + 10, MiB, '\x44'}, {4097 * MiB + 1, 3, '\x55'}, {4098 * MiB - 1, 1, '\x66'}},
     true},
};

struct Param {
  ImageFormat format;
  const Case* c;
};

std::string format_name(ImageFormat f) { return f == ImageFormat::raw ? "raw" : f == ImageFormat::vhd ? "vhd" : "vhdx"; }
void PrintTo(const Param& p, std::ostream* os) { *os << format_name(p.format) << " " << p.c->name; }

// A different byte at every position of a write, so a misplaced or shifted byte shows.
std::string pattern_bytes(const Write& w) {
  std::string bytes(w.length, '\0');
  for (std::uint64_t i = 0; i < w.length; ++i) bytes[i] = static_cast<char>(w.pattern + static_cast<char>(i * 7 % 251));
  return bytes;
}

std::span<const std::byte> as_bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The guest bytes of [offset, offset + length) after the case's writes.
std::string expected_piece(const Case& c, std::uint64_t offset, std::uint64_t length) {
  std::string piece(length, '\0');
  for (const Write& w : c.writes) {
    const std::uint64_t from = std::max(offset, w.offset), to = std::min(offset + length, w.offset + w.length);
    if (from >= to) continue;
    const std::string bytes = pattern_bytes(w);
    piece.replace(from - offset, to - from, bytes, from - w.offset, to - from);
  }
  return piece;
}

// The disk the case's writes make, as a sparse raw file.
std::filesystem::path write_expected(const Case& c, const std::filesystem::path& p) {
  { std::ofstream create(p, std::ios::binary); }
  std::filesystem::resize_file(p, c.size);
  std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
  for (const Write& w : c.writes) {
    const std::string bytes = pattern_bytes(w);
    out.seekp(static_cast<std::streamoff>(w.offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return p;
}

// Whether the guest bytes `read` gives, taken a MiB at a time, are the case's.
template <class Read>
::testing::AssertionResult reads_as_expected(const Case& c, Read read) {
  for (std::uint64_t at = 0; at < c.size; at += MiB) {
    std::string piece(std::min(MiB, c.size - at), '\0');
    if (!read(at, piece)) return ::testing::AssertionFailure() << "cannot read at " << at;
    if (piece != expected_piece(c, at, piece.size())) return ::testing::AssertionFailure() << "other bytes in the MiB at " << at;
  }
  return ::testing::AssertionSuccess();
}

bool qemu_img_present() { return run_command("qemu-img --version >/dev/null 2>&1"); }

// The qemu-img options that read a file of this format, the VHD's size taken from its footer.
std::string qemu_source(ImageFormat format, const std::filesystem::path& p) {
  switch (format) {
    case ImageFormat::raw:
      return "-f raw " + quoted(p);
    case ImageFormat::vhd:
      return "'json:{\"driver\":\"vpc\",\"force_size_calc\":\"current_size\",\"file\":{\"driver\":\"file\",\"filename\":\"" +
             p.string() + "\"}}'";
    case ImageFormat::vhdx:
      return "-f vhdx " + quoted(p);
  }
  return {};
}

class ImageWriterTest : public ::testing::TestWithParam<Param> {};

TEST_P(ImageWriterTest, ReadsBackAsTheBytesWritten) {
  const auto [format, c] = GetParam();
  testing::TempDir dir;
  const auto image_path = dir / ("image." + format_name(format));

  std::set<std::uint64_t> touched_blocks;
  {
    auto writer = create_image_writer(format, image_path, c->size);
    ASSERT_TRUE(writer) << writer.error();
    for (const Write& w : c->writes) {
      for (std::uint64_t b = w.offset / vhdx_block; b <= (w.offset + w.length - 1) / vhdx_block; ++b) touched_blocks.insert(b);
      auto r = (*writer)->write(w.offset, as_bytes(pattern_bytes(w)));
      ASSERT_TRUE(r) << r.error();
    }
    auto r = (*writer)->finish();
    ASSERT_TRUE(r) << r.error();
  }
  const auto raw_path = write_expected(*c, dir / "expected.raw");

  struct stat st {};
  ASSERT_EQ(::stat(image_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a disk's bytes are for its owner alone";
  switch (format) {
    case ImageFormat::raw:
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c->size);
      break;
    case ImageFormat::vhd:
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c->size + 512);
      break;
    case ImageFormat::vhdx:
      // 4 MiB of structures (BAT included, for disks this small), then one block a touched block.
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 4 * MiB + touched_blocks.size() * vhdx_block);
      break;
  }
  if (c->writes.empty()) {
    EXPECT_LT(st.st_blocks * 512, 4 * MiB) << "nothing written, yet the file holds data";
  }

  if (format == ImageFormat::raw) {
    const int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(reads_as_expected(*c, [&](std::uint64_t offset, std::string& piece) {
      return ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(piece.size());
    }));
    ::close(fd);
  } else {
    auto image = platform::portable::open_image(image_path, {});
    ASSERT_TRUE(image) << "the service's reader refuses the image";
    EXPECT_EQ((*image)->virtual_size(), c->size);
    EXPECT_TRUE(reads_as_expected(*c, [&](std::uint64_t offset, std::string& piece) {
      return static_cast<bool>((*image)->read(offset, std::as_writable_bytes(std::span(piece.data(), piece.size()))));
    })) << "the service's reader sees other bytes";
    if (format == ImageFormat::vhdx) {
      auto ranges = platform::portable::allocated_ranges(**image);
      ASSERT_TRUE(ranges);
      std::set<std::uint64_t> present;
      for (const auto& r : *ranges)
        for (std::uint64_t b = r.offset / vhdx_block; b * vhdx_block < r.offset + r.length; ++b) present.insert(b);
      EXPECT_EQ(present, touched_blocks) << "blocks no write reached must be left unallocated";
    }
  }

  if (!qemu_img_present()) {
    if (testing::tools_required()) FAIL() << "qemu-img is missing (CI=true)";
    GTEST_SKIP() << "qemu-img is missing: checked without it";
  }
  if (format == ImageFormat::vhdx) {
    EXPECT_TRUE(run_command("qemu-img check -q -f vhdx " + quoted(image_path)));
  }
  EXPECT_TRUE(run_command("qemu-img compare -q " + qemu_source(format, image_path) + " -F raw " + quoted(raw_path)))
      << "qemu-img reads other bytes";
  const auto info = dir / "info.json";
  ASSERT_TRUE(run_command("qemu-img info --output=json " + qemu_source(format, image_path) + " > " + quoted(info)));
  EXPECT_NE(testing::read_file(info).find("\"virtual-size\": " + std::to_string(c->size) + ","), std::string::npos)
      << testing::read_file(info);
}

std::vector<Param> all_params() {
  std::vector<Param> params;
  for (ImageFormat f : {ImageFormat::raw, ImageFormat::vhd, ImageFormat::vhdx})
    for (const Case& c : cases)
      if (f == ImageFormat::vhdx || !c.vhdx_only) params.push_back({f, &c});
  return params;
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageWriterTest, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return format_name(info.param.format) + "_" + info.param.c->name;
                         });

TEST(ImageWriter, RefusesAnExistingFileAndLeavesIt) {
  testing::TempDir dir;
  for (ImageFormat f : {ImageFormat::raw, ImageFormat::vhd, ImageFormat::vhdx}) {
    const auto p = dir.write("precious." + format_name(f), "keep me");
    auto writer = create_image_writer(f, p, MiB);
    ASSERT_FALSE(writer);
    EXPECT_NE(writer.error().find(p.string()), std::string::npos) << writer.error();
    EXPECT_EQ(writer.error().find('\n'), std::string::npos);
    EXPECT_EQ(testing::read_file(p), "keep me");
  }
}

TEST(ImageWriter, RefusesSizesTheFormatCannotHold) {
  testing::TempDir dir;
  const struct {
    ImageFormat format;
    std::uint64_t size;
  } refused[] = {
      {ImageFormat::vhd, (std::uint64_t{2040} << 30) + 512},
      {ImageFormat::vhd, MiB + 100},
      {ImageFormat::vhd, 0},
      {ImageFormat::vhdx, 0},
      {ImageFormat::vhdx, MiB + 100},
      {ImageFormat::vhdx, (std::uint64_t{64} << 40) + 512},
  };
  for (const auto& r : refused) {
    const auto p = dir / ("big." + format_name(r.format));
    auto writer = create_image_writer(r.format, p, r.size);
    ASSERT_FALSE(writer) << r.size;
    EXPECT_NE(writer.error().find(p.string()), std::string::npos) << writer.error();
    EXPECT_FALSE(std::filesystem::exists(p)) << "a refused image leaves no file";
  }
  // The largest VHD is made, and a raw image of any size.
  auto largest = create_image_writer(ImageFormat::vhd, dir / "largest.vhd", std::uint64_t{2040} << 30);
  ASSERT_TRUE(largest) << largest.error();
  auto odd = create_image_writer(ImageFormat::raw, dir / "odd.raw", 1001);
  ASSERT_TRUE(odd) << odd.error();
  ASSERT_TRUE((*odd)->write(1000, as_bytes("x")));
  ASSERT_TRUE((*odd)->finish());
  EXPECT_EQ(testing::read_file(dir / "odd.raw"), std::string(1000, '\0') + "x");
}

TEST(ImageWriter, RefusesWritesOutOfOrderOrPastTheEnd) {
  testing::TempDir dir;
  auto writer = create_image_writer(ImageFormat::vhdx, dir / "d.vhdx", 2 * MiB);
  ASSERT_TRUE(writer);
  const std::string bytes(1024, 'a');
  ASSERT_TRUE((*writer)->write(MiB, as_bytes(bytes)));
  EXPECT_FALSE((*writer)->write(MiB + 512, as_bytes(bytes))) << "overlaps the write before";
  EXPECT_FALSE((*writer)->write(2 * MiB - 512, as_bytes(bytes))) << "runs past the disk's end";
  EXPECT_TRUE((*writer)->finish());
  EXPECT_FALSE((*writer)->finish());
}

}  // namespace
}  // namespace vdiskd::backup
