// libFuzzer target for the portable image readers: open_image and reads over a file written
// from the fuzz input. The first byte picks the mode:
//   even: the rest of the input is the whole file;
//   odd:  the rest is a list of 4-byte edits (3-byte offset into the first 4 MiB, 1 byte value)
//         applied to a sound dynamic VHDX with a dirty log, so the deep structures get reached.
// Parents are never looked up (information-only open), so nothing outside the file is read.
//
// Needs clang 16 or later: older clang cannot instantiate libstdc++ 12's std::expected over
// non-trivial types, and clang still reports concepts as pre-C++20, hence the macro. Built alone:
//   clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g -msse4.2 \
//     -fsanitize=fuzzer,address,undefined -Isrc -Itests tests/fuzz/image_fuzz.cpp \
//     src/platform/portable/{file,open_image,crc32c}.cpp src/platform/portable/vhd*.cpp -o image_fuzz

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/portable/image.h"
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

struct Edits {
  std::vector<std::size_t> offsets;
};

Edits prepare_file(const std::uint8_t* data, std::size_t size) {
  int fd = ::open(file_path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  Edits edits;
  if (data[0] % 2 == 0) {
    if (::ftruncate(fd, 0) != 0) std::abort();
    write_at(fd, 0, reinterpret_cast<const char*>(data + 1), size - 1);
    base_in_file = false;
  } else {
    if (!base_in_file) {
      if (::ftruncate(fd, 0) != 0) std::abort();
      write_at(fd, 0, base_image().data(), base_image().size());
      base_in_file = true;
    }
    for (std::size_t i = 1; i + 4 <= size; i += 4) {
      const std::size_t at = (std::size_t{data[i]} << 16 | std::size_t{data[i + 1]} << 8 | data[i + 2]) % (4u << 20);
      write_at(fd, at, reinterpret_cast<const char*>(data + i + 3), 1);
      edits.offsets.push_back(at);
    }
  }
  ::close(fd);
  return edits;
}

void restore_file(const Edits& edits) {
  if (edits.offsets.empty()) return;
  int fd = ::open(file_path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t at : edits.offsets) write_at(fd, at, base_image().data() + at, 1);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Edits edits = prepare_file(data, size);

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
