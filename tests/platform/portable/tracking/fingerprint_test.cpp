// Block fingerprints equal the hash of the guest view's blocks, however the reader splits the
// view into zero stretches and data and however many threads share the scan, and the tracking
// block size follows the disk size.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>
#include <functional>

#include "platform/portable/tracking/fingerprint.h"
#include "platform/portable/image.h"
#include "platform/portable/portable_support.h"
#include "support/vhd_writer.h"
#include "support/vhdx_writer.h"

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

// A differencing VHD chain in `dir` (child.vhd over parent.vhd) whose view mixes, inside single
// tracking blocks, sectors of the child, of the parent and of neither (zero stretches), in both
// halves of the disk, so a buffer reused between passes must get its zeros back. The child's
// absent sectors hold junk. Answers the guest view.
std::string vhd_chain(const TempDir& dir, std::uint64_t size) {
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
  return child.view_over(parent.view_over(""));
}

TEST(Fingerprint, EqualsTheHashOfEachGuestBlockAcrossZeroStretchesAndData) {
  TempDir dir;
  const std::string view = vhd_chain(dir, 16 * mib + 3 * 512);  // a short last block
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

// A differencing VHDX chain in `dir` (child.vhdx over parent.vhdx): blocks of the parent, of the
// child, partly of each, and a zero block over parent data.
void vhdx_chain(const TempDir& dir, std::uint64_t size) {
  const VhdxGuid parent_id = vhdx_test_guid(0xA1);
  VhdxWriter parent(size);
  parent.data_write_guid(parent_id);
  for (std::uint64_t b = 0; b < size / mib; b += 3) parent.full_block(b, std::string(mib, static_cast<char>(b + 1)));
  parent.full_block(size / mib, std::string(size % mib, '\x7e'));  // the short last block
  VhdxWriter child(size);
  VhdxWriter::Parent link;
  link.linkage = parent_id;
  link.relative_path = "parent.vhdx";
  child.parent(link).data_write_guid(vhdx_test_guid(0xC2));
  child.full_block(1, std::string(mib, '\x51'))
      .full_block(17, std::string(mib, '\x52'))
      .zero_block(9)
      .partial_block(12, std::string(mib, '\x53'), {{0, 8}, {1000, 1100}})
      .partial_block(size / mib, std::string(mib, '\x54'), {{1, 2}});
  parent.write(dir / "parent.vhdx");
  child.write(dir / "child.vhdx");
}

TEST(Fingerprint, ManyThreadsGiveTheTableOfOne) {
  // Every kind of image, with data in several places and a short last block, for tracking
  // blocks smaller than, as large as and larger than one read of the scan.
  constexpr std::uint64_t size = 40 * mib + 3 * 512;
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> make;
  };
  auto qemu = [](const char* create, const char* driver) {
    return [=](const TempDir& dir) {
      const auto disk = dir / "disk";
      EXPECT_TRUE(run_command(std::string("qemu-img create -q ") + create + " " + quoted(disk) + " " +
                              std::to_string(size)));
      const ImageKind kind{"", create, driver};
      struct Write {
        int pattern;
        std::uint64_t at, length;
      };
      for (const Write& w : {Write{0x21, 0, 64 * kib}, Write{0x22, 9 * mib + 512, 200 * kib},
                             Write{0x23, 16 * mib - 4 * kib, 8 * kib}, Write{0x24, size - 1024, 1024}})
        EXPECT_TRUE(guest_write(kind, disk, w.pattern, w.at, w.length));
      return disk;
    };
  };
  const Case cases[] = {
      {"vhd fixed", qemu("-f vpc -o subformat=fixed,force_size=on", "vpc")},
      {"vhd dynamic", qemu("-f vpc -o subformat=dynamic,force_size=on", "vpc")},
      {"vhd differencing", [](const TempDir& dir) { vhd_chain(dir, size); return dir / "child.vhd"; }},
      {"vhdx fixed", qemu("-f vhdx -o subformat=fixed", "vhdx")},
      {"vhdx dynamic", qemu("-f vhdx -o subformat=dynamic", "vhdx")},
      {"vhdx differencing", [](const TempDir& dir) { vhdx_chain(dir, size); return dir / "child.vhdx"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto disk = c.make(dir);
    auto image = pp::open_image(disk, {});
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ((*image)->virtual_size(), size);
    std::atomic<int> readers = 0;  // asked for by the scan threads at once
    const pp::ScanThreads many{8, [&] {
                                 ++readers;
                                 auto other = pp::open_image(disk, {});
                                 return other ? std::move(*other) : nullptr;
                               }};
    const pp::ScanThreads none_to_be_had{8, [] { return std::unique_ptr<pp::Image>(); }};
    std::string view(size, '\0');  // read in one piece, so no extent is consulted
    ASSERT_TRUE((*image)->read(0, std::as_writable_bytes(std::span(view))).has_value());
    for (std::uint32_t block : {64u * 1024, 8u * 1024 * 1024, 16u * 1024 * 1024}) {
      SCOPED_TRACE(block);
      auto one = pp::fingerprint_disk(**image, block, test_key());
      ASSERT_TRUE(one.has_value()) << one.error();
      EXPECT_EQ(*one, hashes_of(view, block));
      readers = 0;
      auto parallel = pp::fingerprint_disk(**image, block, test_key(), many);
      ASSERT_TRUE(parallel.has_value()) << parallel.error();
      EXPECT_EQ(*parallel, *one);
      if (pp::scan_thread_count() > 1) {
        EXPECT_GT(readers.load(), 0);  // the scan did run on further threads
      }
      auto alone = pp::fingerprint_disk(**image, block, test_key(), none_to_be_had);
      ASSERT_TRUE(alone.has_value());
      EXPECT_EQ(*alone, *one);
    }
  }
}

TEST(Fingerprint, ATableTooLargeToKeepIsRefusedBeforeAnythingIsAllocated) {
  // 2000 GiB in 64 KiB blocks, as a disk switched on small and grown since would be tracked.
  TempDir dir;
  VhdWriter(VhdWriter::Type::dynamic, 2000 * 1024 * mib).save(dir / "big.vhd");
  auto image = pp::open_image(dir / "big.vhd", {});
  ASSERT_TRUE(image.has_value()) << image.error();
  auto table = pp::fingerprint_disk(**image, 64 * 1024, test_key());
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error(), platform::portable::Fault::too_many_blocks);
  EXPECT_TRUE(pp::fingerprint_disk(**image, 2 * 1024 * 1024, test_key()).has_value());  // 1,024,000 blocks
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
