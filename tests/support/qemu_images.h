#pragma once
// Test images made by qemu-img, written as a guest would with qemu-io, and converted back to
// the guest's raw view for comparison.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/temp_dir.h"

namespace vdiskd::testing {

struct ImageKind {
  const char* name;
  const char* create;  // qemu-img create options
  const char* driver;  // qemu's driver name for -f
};
inline constexpr ImageKind vhdx_kind{"vhdx", "-f vhdx -o subformat=dynamic", "vhdx"};
inline constexpr ImageKind vhd_kind{"vhd", "-f vpc -o subformat=dynamic,force_size=on", "vpc"};

inline void PrintTo(const ImageKind& kind, std::ostream* os) { *os << kind.name; }

// A path as one shell word.
inline std::string quoted(const std::filesystem::path& p) {
  std::string word(1, '\'');  // built up in place: "'" + string trips a false -Wrestrict in GCC 12
  word += p.string();
  word += '\'';
  return word;
}

inline bool make_image(const ImageKind& kind, const std::filesystem::path& p, const std::string& size) {
  return run_command(std::string("qemu-img create -q ") + kind.create + " " + quoted(p) + " " + size);
}

// Writes `length` bytes of `pattern` at `offset` of the guest view, as a guest would.
inline bool guest_write(const ImageKind& kind, const std::filesystem::path& p, int pattern, std::uint64_t offset,
                        std::uint64_t length) {
  return run_command(std::string("qemu-io -f ") + kind.driver + " -c 'write -q -P " + std::to_string(pattern) + " " +
                     std::to_string(offset) + " " + std::to_string(length) + "' " + quoted(p) + " >/dev/null");
}

// The image converted to raw at `raw`; true when qemu-img succeeded.
inline bool convert_to_raw(const char* driver, const std::filesystem::path& p, const std::filesystem::path& raw) {
  return run_command(std::string("qemu-img convert -f ") + driver + " -O raw " + quoted(p) + " " + quoted(raw));
}

// The guest's view as qemu-img converts it (through the file `raw`); empty when it failed.
inline std::string guest_view(const ImageKind& kind, const std::filesystem::path& p,
                              const std::filesystem::path& raw) {
  if (!convert_to_raw(kind.driver, p, raw)) return {};
  return read_file(raw);
}

}  // namespace vdiskd::testing
