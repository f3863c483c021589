// libFuzzer target for the change-tracking record reader: the input is the record kept beside a
// small disk. It is read with its fingerprint tables, then asked for the tracking state and for
// the changes since its ids the way the endpoints ask. The first byte picks the mode:
//   even: the rest is the record as it is;
//   odd:  the rest is sealed first (every checksum made to fit, and with bit 1 set, every entry
//         given the disk's own identity), so that mutations get past the checksums.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <xxhash.h>

#include "platform/portable/tracking/change_tracking.h"
#include "platform/portable/image.h"
#include "platform/portable/tracking/tracking_record.h"
#include "support/temp_dir.h"
#include "support/vhd_writer.h"
#include "fuzz_seeds.h"

namespace {

namespace portable = vdiskd::platform::portable;
using vdiskd::testing::VhdWriter;

const vdiskd::testing::TempDir& folder() {
  static const vdiskd::testing::TempDir dir;
  return dir;
}

std::filesystem::path disk_path() { return folder() / "disk.vhd"; }

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::unique_ptr<portable::Image> open_disk() {
  auto image = portable::open_image(disk_path(), portable::OpenOptions{});
  return image ? std::move(*image) : nullptr;
}

// Records the service itself wrote: switched on, then once more after a write to the disk.
std::vector<std::string> made_records() {
  std::vector<std::string> records;
  auto image = open_disk();
  if (!image) return records;
  {
    portable::ChangeTracker tracker(disk_path(), *image);
    if (!tracker.set_enabled(true)) return records;
    (void)tracker.state();
  }
  records.push_back(file_bytes(portable::tracking_record_path(disk_path())));
  VhdWriter(VhdWriter::Type::dynamic, 1 << 20, 64 << 10).fill(0, 64 << 10, 0x5a).fill(512 << 10, 4096, 1).save(disk_path());
  image = open_disk();
  if (!image) return records;
  {
    portable::ChangeTracker tracker(disk_path(), *image);
    (void)tracker.state();
  }
  records.push_back(file_bytes(portable::tracking_record_path(disk_path())));
  return records;
}

// The record's layout as the reader expects it: a fixed part with the entry count at 12, the
// entries, the header's checksum, then the fingerprint tables.
constexpr std::size_t fixed_size = 48 + 192, entry_size = 72, fingerprint_size = 16, history_limit = 16;

std::uint64_t get64(const std::string& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
void put64(std::string& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

void seal(std::string& record, bool own_identity) {
  if (record.size() < fixed_size + 8) return;
  const std::size_t count = std::min<std::size_t>(static_cast<unsigned char>(record[12]), history_limit);
  const std::size_t checksum_at = fixed_size + count * entry_size;
  if (record.size() < checksum_at + 8) return;
  struct ::stat disk {};
  const bool known = ::stat(disk_path().c_str(), &disk) == 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = fixed_size + i * entry_size;
    if (own_identity && known) {
      put64(record, e + 16, static_cast<std::uint64_t>(disk.st_size));
      put64(record, e + 24, static_cast<std::uint64_t>(disk.st_mtim.tv_sec) * 1000000000u +
                                static_cast<std::uint64_t>(disk.st_mtim.tv_nsec));
      put64(record, e + 32, disk.st_ino);
      put64(record, e + 40, disk.st_dev);
    }
    const std::uint64_t blocks = get64(record, e + 48), offset = get64(record, e + 56);
    if (offset <= record.size() && blocks <= (record.size() - offset) / fingerprint_size)
      put64(record, e + 64, XXH3_64bits(record.data() + offset, blocks * fingerprint_size));
  }
  put64(record, checksum_at, XXH3_64bits(record.data(), checksum_at));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  VhdWriter(VhdWriter::Type::dynamic, 1 << 20, 64 << 10).fill(0, 64 << 10, 0x11).save(disk_path());
  std::vector<std::string> seeds;
  for (const std::string& record : made_records())
    for (const char mode : {'\0', '\1', '\3'}) seeds.push_back(std::string(1, mode) + record);
  vdiskd::testing::write_generated_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) seal(bytes, data[0] & 2);
  {
    std::ofstream out(portable::tracking_record_path(disk_path()), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto record = portable::read_tracking_record(disk_path());
  if (!record || !*record) return 0;
  for (const auto& entry : (*record)->header.entries) (void)portable::read_fingerprints(**record, entry);
  record->reset();

  auto image = open_disk();
  if (!image) return 0;
  portable::ChangeTracker tracker(disk_path(), *image);
  auto state = tracker.state();
  if (!state || !state->enabled) return 0;
  for (const std::string& id : {state->most_recent_id, std::string("0"), std::string("1")})
    (void)tracker.query(id, 0, image->virtual_size());
  return 0;
}
