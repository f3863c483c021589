// libFuzzer target for the portable image readers: open_image, reads and extents over an image
// in memory made from the fuzz input. The first byte picks the mode:
//   even: the rest of the input is the whole file;
//   odd:  the rest is a list of edits to a sound dynamic VHDX with a dirty log, so that the deep
//         structures get reached. An edit is a 3-byte offset into the file, a byte n and then
//         n % 64 + 1 bytes written there (fewer at the end of the input), in one write.
// Parents are never looked up (information-only open), so nothing outside the image is read.
// Beyond the absence of a crash: every extent and stretch a reader names lies inside the disk
// and inside the span it was asked about.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/portable/file/file.h"
#include "platform/portable/image.h"
#include "fuzz_seeds.h"
#include "support/vhd_writer.h"
#include "support/vhdx_writer.h"

namespace {

using vdiskd::platform::portable::File;
using vdiskd::platform::portable::OpenOptions;
using vdiskd::platform::portable::open_image;

std::string make_base_image() {
  vdiskd::testing::VhdxWriter w(8 << 20);
  w.full_block(0, std::string(1 << 20, 'a')).full_block(3, std::string(1 << 20, 'b')).zero_block(5);
  w.log_bat_updates_for({3}).log_zero(w.block_file_offset(0), 4096);
  return w.build();
}

const std::string& base_image() {
  static const std::string bytes = make_base_image();
  return bytes;
}

// The bytes an input opens: held between runs, so that an edit run changes only the edited bytes
// of the base and puts them back afterwards, and a raw run replaces them.
std::shared_ptr<std::string> image_bytes = std::make_shared<std::string>();
bool base_in_memory = false;

struct Edit {
  std::size_t at = 0;
  std::size_t length = 0;
};

std::vector<Edit> prepare_image(const std::uint8_t* data, std::size_t size) {
  std::string& bytes = *image_bytes;
  std::vector<Edit> edits;
  if (data[0] % 2 == 0) {
    bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    base_in_memory = false;
    return edits;
  }
  const std::string& base = base_image();
  if (!base_in_memory) {
    bytes = base;
    base_in_memory = true;
  }
  for (std::size_t i = 1; i + 4 < size;) {
    const std::size_t at = (std::size_t{data[i]} << 16 | std::size_t{data[i + 1]} << 8 | data[i + 2]) % base.size();
    const std::size_t wanted = data[i + 3] % 64u + 1;
    i += 4;
    const std::size_t length = std::min({wanted, size - i, base.size() - at});
    bytes.replace(at, length, reinterpret_cast<const char*>(data + i), length);
    edits.push_back({at, length});
    i += length;
  }
  return edits;
}

void restore_image(const std::vector<Edit>& edits) {
  for (const Edit& edit : edits) image_bytes->replace(edit.at, edit.length, base_image(), edit.at, edit.length);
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
  const std::vector<Edit> edits = prepare_image(data, size);

  OpenOptions options;
  options.info_only = true;
  auto image = open_image(File::in_memory(image_bytes), "fuzz.vhdx", options);
  if (!image) {
    restore_image(edits);
    return 0;
  }
  auto& img = **image;
  const std::uint64_t virtual_size = img.virtual_size();
  std::vector<std::byte> buf(64 * 1024);
  const std::uint64_t probes[] = {0, virtual_size / 3, virtual_size / 2, virtual_size - std::min<std::uint64_t>(virtual_size, buf.size())};
  for (std::uint64_t at : probes) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), virtual_size - std::min(at, virtual_size)));
    (void)img.read(at, std::span(buf).first(n));
    if (n == 0) continue;
    auto stretch = img.stretch_at(at, n);
    if (stretch && stretch->length > n) std::abort();
  }
  std::uint64_t at = 0;
  for (int i = 0; i < 64 && at < virtual_size; ++i) {
    auto extent = img.extent_at(at, virtual_size - at);
    if (!extent || extent->length == 0) break;
    // An extent past the span asked about would send bytes the disk does not have.
    if (extent->length > virtual_size - at) std::abort();
    at += extent->length;
  }
  image->reset();
  restore_image(edits);
  return 0;
}
