// libFuzzer target for the portable image readers: open_image, reads and extents over a file
// written from the fuzz input. The first byte picks the mode:
//   even: the rest of the input is the whole file;
//   odd:  the rest is a list of edits to a sound dynamic VHDX with a dirty log, so that the deep
//         structures get reached. An edit is a 3-byte offset into the file, a byte n and then
//         n % 64 + 1 bytes written there (fewer at the end of the input), in one write.
// Parents are never looked up (information-only open), so nothing outside the file is read.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/portable/image.h"
#include "fuzz_seeds.h"
#include "support/vhd_writer.h"
#include "support/vhdx_writer.h"

namespace {

using vdiskd::platform::portable::OpenOptions;
using vdiskd::platform::portable::open_image;

const std::string& base_image() {
  static const std::string bytes = [] {
    vdiskd::testing::VhdxWriter w(8 << 20);
    w.full_block(0, std::string(1 << 20, 'a')).full_block(3, std::string(1 << 20, 'b')).zero_block(5);
    w.log_bat_updates_for({3}).log_zero(w.block_file_offset(0), 4096);
    return w.build();
  }();
  return bytes;
}

std::string file_path() {
  static const std::string path = [] {
    char name[] = "/tmp/vdiskd-image-fuzz-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return std::string(name);
  }();
  return path;
}

void write_at(int fd, std::size_t at, const char* data, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(at + done));
    if (w <= 0) std::abort();
    done += static_cast<std::size_t>(w);
  }
}

// The file holds the base image between runs; an edit run changes only the edited bytes and
// puts them back afterwards, a raw run rewrites the file and marks the base as gone.
bool base_in_file = false;

struct Edit {
  std::size_t at = 0;
  std::size_t length = 0;
};

std::vector<Edit> prepare_file(const std::uint8_t* data, std::size_t size) {
  int fd = ::open(file_path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<Edit> edits;
  if (data[0] % 2 == 0) {
    if (::ftruncate(fd, 0) != 0) std::abort();
    write_at(fd, 0, reinterpret_cast<const char*>(data + 1), size - 1);
    base_in_file = false;
  } else {
    const std::string& base = base_image();
    if (!base_in_file) {
      if (::ftruncate(fd, 0) != 0) std::abort();
      write_at(fd, 0, base.data(), base.size());
      base_in_file = true;
    }
    for (std::size_t i = 1; i + 4 < size;) {
      const std::size_t at = (std::size_t{data[i]} << 16 | std::size_t{data[i + 1]} << 8 | data[i + 2]) % base.size();
      const std::size_t wanted = data[i + 3] % 64u + 1;
      i += 4;
      const std::size_t length = std::min({wanted, size - i, base.size() - at});
      write_at(fd, at, reinterpret_cast<const char*>(data + i), length);
      edits.push_back({at, length});
      i += length;
    }
  }
  ::close(fd);
  return edits;
}

void restore_file(const std::vector<Edit>& edits) {
  if (edits.empty()) return;
  int fd = ::open(file_path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (const Edit& edit : edits) write_at(fd, edit.at, base_image().data() + edit.at, edit.length);
  ::close(fd);
}

// Raw seeds: small VHD files of each type (a VHDX is never small; the edit mode covers it).
std::vector<std::string> raw_seeds() {
  using vdiskd::testing::VhdWriter;
  VhdWriter parent(VhdWriter::Type::dynamic, 64 << 10, 4096);
  parent.fill(0, 4096, 0x11).fill(40 << 10, 512, 0x22);
  VhdWriter child(VhdWriter::Type::differencing, 64 << 10, 4096);
  child.parent(parent.id(), {{"W2ru", ".\\parent.vhd"}, {"W2ku", "C:\\disks\\parent.vhd"}}).fill(4096, 512, 0x33);
  VhdWriter fixed(VhdWriter::Type::fixed, 8 << 10);
  fixed.fill(0, 1024, 0x44);
  std::vector<std::string> seeds;
  for (const VhdWriter* w : {&parent, &child, &fixed}) {
    std::string seed(1, '\0');
    seed.append(w->bytes());
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vdiskd::testing::write_generated_seeds(raw_seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<Edit> edits = prepare_file(data, size);

  OpenOptions options;
  options.info_only = true;
  auto image = open_image(file_path(), options);
  if (!image) {
    restore_file(edits);
    return 0;
  }
  auto& img = **image;
  const std::uint64_t virtual_size = img.virtual_size();
  std::vector<std::byte> buf(64 * 1024);
  const std::uint64_t probes[] = {0, virtual_size / 3, virtual_size / 2, virtual_size - std::min<std::uint64_t>(virtual_size, buf.size())};
  for (std::uint64_t at : probes) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), virtual_size - std::min(at, virtual_size)));
    (void)img.read(at, std::span(buf).first(n));
  }
  std::uint64_t at = 0;
  for (int i = 0; i < 64 && at < virtual_size; ++i) {
    auto extent = img.extent_at(at, virtual_size - at);
    if (!extent || extent->length == 0) break;
    at += extent->length;
  }
  image->reset();
  restore_file(edits);
  return 0;
}
