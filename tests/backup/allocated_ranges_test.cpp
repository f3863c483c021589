// The change id `*`: every range of the disk that may hold data, from the block tables of the
// whole chain. It must cover every byte the guest sees as non-zero, and claim nothing that qemu's
// own map of the image calls unallocated or zero.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "log/logger.h"
#include "support/http_test_client.h"
#include "support/loopback_service.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"
#include "support/vhdx_writer.h"
#include "web/server.h"

namespace vdiskd::testing {
namespace {

constexpr const char* key = "allocated-test-key";
constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t disk_size = 64 * mib;

struct Range {
  std::uint64_t offset, length;
};

std::vector<Range> parse_ranges(const std::string& body) {
  std::vector<Range> out;
  for (const auto& r : nlohmann::json::parse(body)) out.push_back({r["offset"], r["length"]});
  return out;
}

bool covered(const std::vector<Range>& ranges, std::uint64_t offset, std::uint64_t length) {
  for (const Range& r : ranges)
    if (r.offset <= offset && offset + length <= r.offset + r.length) return true;
  return false;
}

std::string pattern(char seed, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return s;
}

// A disk with data in a few places: its path, its guest view, and qemu's map of it (empty when
// qemu cannot read the kind).
struct Disk {
  std::filesystem::path path;
  std::string view;
  nlohmann::json qemu_map;
};

Disk qemu_disk(const TempDir& dir, const ImageKind& kind, const char* name) {
  Disk d;
  d.path = dir / name;
  if (!make_image(kind, d.path, "64M") || !guest_write(kind, d.path, 0x31, 0, 3 * mib) ||
      !guest_write(kind, d.path, 0x32, 40 * mib + 4096, 512) || !guest_write(kind, d.path, 0x33, 63 * mib, mib))
    throw std::runtime_error("qemu-img or qemu-io failed");
  d.view = guest_view(kind, d.path, dir / "view.raw");
  const auto map = dir / "map.json";
  if (!run_command("qemu-img map --output=json -f " + std::string(kind.driver) + " " + quoted(d.path) + " > " +
                   quoted(map)))
    throw std::runtime_error("qemu-img map failed");
  d.qemu_map = nlohmann::json::parse(read_file(map));
  return d;
}

// Parent blocks 0, 1, 2, 40 hold data; the child replaces block 1, says block 2 is zero, and
// holds part of block 10 (a partly present block over an absent parent block).
Disk differencing_disk(const TempDir& dir) {
  Disk d;
  d.view.assign(disk_size, '\0');
  VhdxWriter base(disk_size);
  base.data_write_guid(vhdx_test_guid(0xB0));
  for (std::uint64_t block : {0, 1, 2, 40}) {
    const std::string data = pattern(static_cast<char>('A' + block), mib);
    base.full_block(block, data);
    d.view.replace(block * mib, mib, data);
  }
  base.write(dir / "base.vhdx");
  VhdxWriter child(disk_size);
  VhdxWriter::Parent parent;
  parent.linkage = vhdx_test_guid(0xB0);
  parent.relative_path = "base.vhdx";
  child.parent(parent).data_write_guid(vhdx_test_guid(0xC1));
  const std::string one = pattern('c', mib);
  child.full_block(1, one);
  d.view.replace(1 * mib, mib, one);
  child.zero_block(2);
  d.view.replace(2 * mib, mib, std::string(mib, '\0'));
  const std::string ten = pattern('t', mib);
  child.partial_block(10, ten, {{8, 16}});
  d.view.replace(10 * mib + 8 * 512, 8 * 512, ten.substr(8 * 512, 8 * 512));
  d.path = child.write(dir / "child.vhdx");
  return d;
}

inline constexpr ImageKind fixed_vhd{"vhd", "-f vpc -o subformat=fixed,force_size=on", "vpc"};

struct Case {
  const char* name;
  std::function<Disk(const TempDir&)> make;
  bool whole_disk;  // a fixed image: every byte may hold data
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case cases[] = {
    {"dynamic_vhdx", [](const TempDir& dir) { return qemu_disk(dir, vhdx_kind, "d.vhdx"); }, false},
    {"dynamic_vhd", [](const TempDir& dir) { return qemu_disk(dir, vhd_kind, "d.vhd"); }, false},
    {"fixed_vhd", [](const TempDir& dir) { return qemu_disk(dir, fixed_vhd, "f.vhd"); }, true},
    {"differencing_vhdx", differencing_disk, false},
};

class AllocatedRanges : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    log::init_logger(config::LogLevel::off);
    service_ = std::make_unique<LoopbackService>(key, web::ServeOptions{2, 5, nullptr});
    ASSERT_TRUE(service_->started());
  }
  HttpResponse request(const std::string& method, const std::string& target) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nauth_key: " + key +
                       "\r\nConnection: close\r\n";
    if (method == "PUT") text += "Content-Length: 0\r\n";
    return http_exchange(service_->port(), text + "\r\n", std::chrono::seconds(30)).value_or(HttpResponse{});
  }
  std::unique_ptr<LoopbackService> service_;
};

TEST_P(AllocatedRanges, CoverEveryNonZeroByteAndNothingKnownEmpty) {
  TempDir dir;
  const Disk disk = GetParam().make(dir);
  ASSERT_EQ(disk.view.size(), disk_size);
  const std::string base = "/vdisk/" + encode_segment(disk.path.string());
  ASSERT_EQ(request("PUT", base + "/rct?enabled=true").status(), 200);

  HttpResponse answer = request("GET", base + "/rct/*/changes");
  ASSERT_EQ(answer.status(), 200) << answer.body;
  EXPECT_EQ(request("GET", base + "/rct/%2A/changes").body, answer.body);
  const auto ranges = parse_ranges(answer.body);
  ASSERT_FALSE(ranges.empty());

  // In order and merged: no range touches the next.
  for (std::size_t i = 1; i < ranges.size(); ++i)
    EXPECT_LT(ranges[i - 1].offset + ranges[i - 1].length, ranges[i].offset) << "range " << i;
  for (std::uint64_t at = 0; at < disk_size; at += 512) {
    const bool zero = disk.view.compare(at, 512, std::string(512, '\0')) == 0;
    if (!zero) {
      ASSERT_TRUE(covered(ranges, at, 512)) << "non-zero sector at " << at << " is left out";
    }
  }
  if (GetParam().whole_disk) {
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].offset, 0u);
    EXPECT_EQ(ranges[0].length, disk_size);
    return;
  }
  std::uint64_t total = 0;
  for (const Range& r : ranges) total += r.length;
  EXPECT_LT(total, disk_size / 2) << "a thin disk is not read whole";
  // Nothing where qemu's map says no data is allocated.
  for (const auto& e : disk.qemu_map) {
    if (e["data"].get<bool>()) continue;
    const std::uint64_t start = e["start"], length = e["length"];
    for (const Range& r : ranges)
      EXPECT_FALSE(r.offset < start + length && start < r.offset + r.length)
          << "range at " << r.offset << " overlaps qemu's unallocated " << start << "+" << length;
  }
  if (disk.qemu_map.empty()) {
    // Blocks absent in the whole chain and the block the child calls zero are left out.
    EXPECT_FALSE(covered(ranges, 2 * mib, 1));
    EXPECT_FALSE(covered(ranges, 20 * mib, 1));
  }
}

TEST_P(AllocatedRanges, NeedTrackingOnLikeAnyId) {
  TempDir dir;
  const Disk disk = GetParam().make(dir);
  const std::string base = "/vdisk/" + encode_segment(disk.path.string());
  const HttpResponse other = request("GET", base + "/rct/vdiskd:0:1/changes");
  const HttpResponse all = request("GET", base + "/rct/*/changes");
  EXPECT_NE(all.status(), 200);
  EXPECT_EQ(all.status_line, other.status_line);
}

INSTANTIATE_TEST_SUITE_P(Images, AllocatedRanges, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vdiskd::testing
