#pragma once
// Helpers of the VHDX suites: opening by path, reading a whole guest view, making images with
// qemu-img and converting them to raw for comparison.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/portable/image.h"
#include "support/temp_dir.h"

namespace vdiskd::testing {

using platform::portable::Image;
using platform::portable::OpenOptions;

inline std::expected<std::unique_ptr<Image>, std::uint32_t> open_path(const std::filesystem::path& p,
                                                                      bool info_only = false) {
  OpenOptions options;
  options.info_only = info_only;
  return platform::portable::open_image(p, options);
}

// The whole guest view, read in pieces of `chunk` bytes (so reads cross block edges).
inline std::expected<std::string, std::uint32_t> read_all(Image& image, std::size_t chunk = 100 * 1024 + 3) {
  std::string out(image.virtual_size(), '\0');
  for (std::uint64_t at = 0; at < out.size();) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, out.size() - at));
    auto r = image.read(at, std::as_writable_bytes(std::span(out.data() + at, n)));
    if (!r) return std::unexpected(r.error());
    at += n;
  }
  return out;
}

// A file's bytes in one read (the stream-iterator helper is slow on images of many MiB).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out(std::filesystem::file_size(p), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline bool qemu_raw(const std::filesystem::path& image, const std::filesystem::path& raw) {
  return run_command("qemu-img convert -f vhdx -O raw " + quoted(image) + " " + quoted(raw));
}

}  // namespace vdiskd::testing
