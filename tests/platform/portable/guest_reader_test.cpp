// The guest bytes of a disk through its reader: the view qemu-img converts to, the end of the
// disk, a reader that owns its image, and nothing left open afterwards.

#include <gtest/gtest.h>

#include "platform/portable/portable_support.h"

namespace vdiskd::testing {
namespace {

std::unique_ptr<vdisk::GuestReader> reader_of(Opened& opened) {
  auto reader = opened.handle->guest_reader();
  EXPECT_TRUE(reader);
  opened.handle.reset();  // spent: the reader holds the image now
  return reader ? std::move(*reader) : nullptr;
}

// Reads [offset, offset + length) in 16 KiB requests, as the content stream does.
std::string read_range(vdisk::GuestReader& reader, std::uint64_t offset, std::uint64_t length) {
  std::string out;
  if (!reader.seek(offset)) return "seek failed";
  std::vector<char> buffer(16384);
  while (out.size() < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - out.size()));
    auto got = reader.read(std::span(buffer.data(), want));
    if (!got) return "read failed";
    if (*got == 0) break;
    out.append(buffer.data(), *got);
  }
  return out;
}

class GuestView : public ::testing::TestWithParam<ImageKind> {};

TEST_P(GuestView, ReadsTheGuestViewAsQemuConvertsIt) {
  const ImageKind kind = GetParam();
  TempDir dir;
  const auto disk = dir / (std::string("disk.") + kind.name);
  ASSERT_TRUE(make_image(kind, disk, "24M"));
  ASSERT_TRUE(guest_write(kind, disk, 0x11, 0, 512));
  ASSERT_TRUE(guest_write(kind, disk, 0x22, 3 * mib - 4 * kib, 40 * kib));  // across a block edge
  ASSERT_TRUE(guest_write(kind, disk, 0x33, 24 * mib - 64 * kib, 64 * kib));  // the last bytes
  const std::string raw = guest_view(kind, disk, dir / "raw");
  ASSERT_EQ(raw.size(), 24 * mib);

  PortableBackend api;
  auto opened = open_disk(api, disk, true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
  auto reader = reader_of(opened);
  ASSERT_TRUE(reader);

  EXPECT_TRUE(read_range(*reader, 0, raw.size()) == raw);
  EXPECT_TRUE(read_range(*reader, 3 * mib - 5000, 50000) == raw.substr(3 * mib - 5000, 50000));
  // At and past the end a read delivers nothing, like the end of a file.
  EXPECT_EQ(read_range(*reader, raw.size() - 100, 16384), raw.substr(raw.size() - 100));
  EXPECT_EQ(read_range(*reader, raw.size() + 4096, 512), "");
}

INSTANTIATE_TEST_SUITE_P(Qemu, GuestView, ::testing::Values(vhdx_kind, vhd_kind),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuestReader, PositionsPastTwoToTheSixtyThirdAreRefusedAsOnWindows) {
  TempDir dir;
  const auto disk = dir / "disk.vhdx";
  ASSERT_TRUE(make_image(vhdx_kind, disk, "8M"));
  PortableBackend api;
  auto opened = open_disk(api, disk, true);
  auto reader = reader_of(opened);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->seek(0x7FFFFFFFFFFFFFFFull));
  auto refused = reader->seek(0x8000000000000000ull);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vdisk::to_text(refused.error()),
            "seek failed: OS error 131 (an attempt was made to move the file pointer before the beginning of the file)");
}

// Every disk and reader, failures included, gives back its descriptors.
TEST(Release, NoDescriptorOutlivesItsDisk) {
  TempDir dir;
  const auto disk = dir / "disk.vhd";
  ASSERT_TRUE(make_image(vhd_kind, disk, "8M"));
  ASSERT_TRUE(guest_write(vhd_kind, disk, 0x44, 0, 64 * kib));
  PortableBackend api;
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    EXPECT_NE(open_disk(api, dir / "absent.vhd", true).code, vp::ERROR_SUCCESS);
    EXPECT_NE(open_disk(api, dir.path(), true).code, vp::ERROR_SUCCESS);
    {
      auto rw = open_disk(api, disk, false);
      ASSERT_EQ(rw.code, vp::ERROR_SUCCESS);
      ASSERT_EQ(set_tracking(rw.handle.get(), true), vp::ERROR_SUCCESS);
      const TrackingInfo state = tracking_state(rw.handle.get());
      EXPECT_EQ(query_changes(rw.handle.get(), state.id).code, vp::ERROR_SUCCESS);
      EXPECT_NE(query_changes(rw.handle.get(), "unknown").code, vp::ERROR_SUCCESS);
      ASSERT_EQ(set_tracking(rw.handle.get(), false), vp::ERROR_SUCCESS);
    }
    auto opened = open_disk(api, disk, true);
    ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
    auto reader = reader_of(opened);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_range(*reader, 0, 100 * kib).size(), 100 * kib);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vdiskd::testing
