// Extents: where the guest view is known to be zero without reading data, merged across blocks
// and, for a differencing disk, through its parent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/vhd_writer.h"
#include "platform/portable/vhd/image_reading.h"

namespace vdiskd::testing {
namespace {

using Type = VhdWriter::Type;
constexpr std::uint64_t block = 64 << 10;
constexpr std::uint64_t sector = 512;
constexpr std::uint64_t disk_size = 8 * block;
// As a limit this leaves the extent to end at the disk's end or where zero and data meet. Added to
// a non-zero offset it wraps around, so these cases also need a length computed without overflow.
constexpr std::uint64_t all = ~std::uint64_t{0};

// A query and its expected answer. `zero` is compared only when `length` is above 0, so in the
// empty cases its value carries no expectation.
struct ExtentCase {
  std::uint64_t offset;
  std::uint64_t max_length;
  std::uint64_t length;
  bool zero;
};

// The ASSERT returns from this helper alone: later cases are skipped, but the calling test runs
// on.
void expect_extents(portable::Image& image, const std::vector<ExtentCase>& cases) {
  for (const ExtentCase& c : cases) {
    auto e = image.extent_at(c.offset, c.max_length);
    ASSERT_TRUE(e.has_value()) << "at " << c.offset;
    EXPECT_EQ(e->length, c.length) << "at " << c.offset << " max " << c.max_length;
    if (c.length > 0) {
      EXPECT_EQ(e->zero, c.zero) << "at " << c.offset;
    }
  }
}

TEST(VhdExtents, DynamicUnallocatedBlocksAreZero) {
  TempDir dir;
  VhdWriter w(Type::dynamic, disk_size, block);
  // Allocates blocks 1, 4 and 5, the last with nothing written, and leaves 0, 2, 3, 6 and 7
  // unallocated.
  w.fill(block + 4096, 512, 1).fill(4 * block, 512, 2).allocate(5);
  w.save(dir / "d.vhd");
  auto image = open_ok(dir / "d.vhd");
  ASSERT_TRUE(image);
  // An extent starts at the queried offset, not at its block: from 100 it has 65536 - 100 = 65436
  // bytes left. Adjacent data blocks merge as zero ones do, so 4 and 5 give 131072 bytes. At the
  // disk's end the result is an empty extent, not an error.
  expect_extents(*image, {
                             {0, all, block, true},
                             {100, all, block - 100, true},
                             {0, 10, 10, true},
                             {block, all, block, false},         // allocated: data, whatever its bitmap
                             {2 * block, all, 2 * block, true},  // two blocks merged
                             {4 * block, all, 2 * block, false},
                             {6 * block, all, 2 * block, true},
                             {disk_size - 1, all, 1, true},
                             {disk_size, all, 0, false},
                             {0, 0, 0, false},
                         });
}

TEST(VhdExtents, FixedIsAllData) {
  TempDir dir;
  VhdWriter(Type::fixed, disk_size).save(dir / "f.vhd");
  auto image = open_ok(dir / "f.vhd");
  ASSERT_TRUE(image);
  // Nothing was written to this disk, yet no part is reported as zero. The middle case is cut by
  // its limit alone.
  expect_extents(*image, {{0, all, disk_size, false}, {block, block, block, false}, {disk_size, 1, 0, false}});
}

TEST(VhdExtents, DifferencingDefersToItsParent) {
  TempDir dir;
  VhdWriter parent(Type::dynamic, disk_size, block), child(Type::differencing, disk_size, block);
  parent.fill(block, 512, 1);
  // The child holds sectors 5 to 9 of block 0 (bytes 2560 to 5119) and all of block 3. The parent
  // holds data in block 1 only, so each block shows a different mix of the two.
  child.parent(parent.id(), {{"W2ru", "p.vhd"}}).fill(5 * sector, 5 * sector, 2).allocate(2).fill(3 * block, block, 3);
  parent.save(dir / "p.vhd");
  child.save(dir / "c.vhd");
  auto image = open_ok(dir / "c.vhd");
  ASSERT_TRUE(image);
  // From sector 10 the zero run is 65536 - 5120 = 60416 bytes and stops where the parent's block 1
  // begins. Blocks 4 to 7 are in neither file and merge into one extent.
  expect_extents(*image, {
                             {0, all, 5 * sector, true},            // parent's unallocated block under absent sectors
                             {5 * sector, all, 5 * sector, false},  // the child's sectors
                             {10 * sector, all, block - 10 * sector, true},
                             {block, all, block, false},            // the parent's data
                             {2 * block, all, block, true},         // allocated in the child, nothing present
                             {3 * block, all, block, false},
                             {4 * block, all, 4 * block, true},
                         });
}

}  // namespace
}  // namespace vdiskd::testing
