// Block fingerprints equal the hash of the guest view's blocks, however the reader splits the
// view into zero stretches and data, and the tracking block size follows the disk size.

#include <gtest/gtest.h>
#include <xxhash.h>

#include "platform/portable/fingerprint.h"
#include "platform/portable/image.h"
#include "portable_support.h"
#include "support/vhd_writer.h"

namespace vdiskd::testing {
namespace {

namespace pp = vdiskd::platform::portable;

pp::FingerprintKey test_key() {
  pp::FingerprintKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::byte>(i * 37 + 11);
  return key;
}

std::vector<pp::Fingerprint> hashes_of(const std::string& view, std::uint32_t block,
                                       const pp::FingerprintKey& key = test_key()) {
  std::vector<pp::Fingerprint> out;
  for (std::size_t at = 0; at < view.size(); at += block) {
    const XXH128_hash_t h = XXH3_128bits_withSecret(view.data() + at, std::min<std::size_t>(block, view.size() - at),
                                                    key.data(), key.size());
    out.push_back({h.low64, h.high64});
  }
  return out;
}

TEST(Fingerprint, EqualsTheHashOfEachGuestBlockAcrossZeroStretchesAndData) {
  // A differencing chain whose view mixes, inside single tracking blocks, sectors of the child,
  // of the parent and of neither (zero stretches), in both halves of the disk, so a buffer
  // reused between passes must get its zeros back. The child's absent sectors hold junk.
  TempDir dir;
  constexpr std::uint64_t size = 16 * mib + 3 * 512;  // a short last block
  VhdWriter parent(VhdWriter::Type::dynamic, size);
  parent.fill(0, 2 * mib, 0x11).fill(8 * mib + 64 * kib, 64 * kib, 0x12).fill(size - 1024, 1024, 0x13);
  VhdWriter child(VhdWriter::Type::differencing, size);
  child.parent(parent.id(), {{"W2ru", ".\\parent.vhd"}}).filler(0xEE);
  child.fill(8 * mib + 512, 512, 0x21)               // alone in a block over an absent parent block
      .fill(8 * mib + 60 * kib, 8 * kib, 0x22)       // across a tracking block edge
      .fill(8 * mib + 64 * kib + 4096, 512, 0x23)    // over parent data
      .fill(12 * mib + 7 * 512, 3 * 512, 0x24)
      .allocate(7);                                   // allocated, nothing present
  parent.save(dir / "parent.vhd");
  child.save(dir / "child.vhd");
  const std::string view = child.view_over(parent.view_over(""));

  auto image = pp::open_image(dir / "child.vhd", {});
  ASSERT_TRUE(image.has_value()) << image.error();
  for (std::uint32_t block : {64u * 1024, 128u * 1024, 8u * 1024 * 1024}) {
    SCOPED_TRACE(block);
    auto table = pp::fingerprint_disk(**image, block, test_key());
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(*table, hashes_of(view, block));
  }
}

TEST(Fingerprint, QemuImagesHashLikeTheirRawConversion) {
  for (const ImageKind& kind : {vhdx_kind, vhd_kind}) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const auto disk = dir / "disk";
    ASSERT_TRUE(make_image(kind, disk, "20M"));
    ASSERT_TRUE(guest_write(kind, disk, 0x31, 3 * mib + 100 * 512, 3 * 512));
    ASSERT_TRUE(guest_write(kind, disk, 0x32, 11 * mib, 1500 * kib));
    const std::string raw = guest_view(kind, disk, dir / "raw");
    auto image = pp::open_image(disk, {});
    ASSERT_TRUE(image.has_value());
    auto table = pp::fingerprint_disk(**image, 64 * 1024, test_key());
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(*table, hashes_of(raw, 64 * 1024));
  }
}

TEST(Fingerprint, BlockSizeKeepsAHistoryEntryAtMostAMillionBlocks) {
  struct Case {
    std::uint64_t size;
    std::uint32_t block;
  };
  constexpr std::uint64_t gib = 1024 * mib;
  const Case cases[] = {{0, 64 * 1024},           {512, 64 * 1024},          {64 * gib, 64 * 1024},
                        {64 * gib + 1, 128 * 1024}, {1024 * gib, 1024 * 1024}, {64 * 1024 * gib, 64 * 1024 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(pp::tracking_block_size(c.size), c.block);
    EXPECT_LE(pp::block_count(c.size, c.block), std::uint64_t{1} << 20);
  }
}

}  // namespace
}  // namespace vdiskd::testing
