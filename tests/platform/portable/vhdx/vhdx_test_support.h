#pragma once
// Helpers of the VHDX suites: opening by path or from memory, reading a whole guest view, making images with
// qemu-img and converting them to raw for comparison.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/portable/file/file.h"
#include "platform/portable/image.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"

namespace vdiskd::testing {

using platform::portable::Image;
using platform::portable::OpenOptions;

inline std::expected<std::unique_ptr<Image>, platform::portable::Error> open_path(const std::filesystem::path& p,
                                                                      bool info_only = false) {
  OpenOptions options;
  options.info_only = info_only;
  return platform::portable::open_image(p, options);
}

// An image handed over in memory, as if found at `p` (a parent is looked for beside it).
inline std::expected<std::unique_ptr<Image>, platform::portable::Error> open_bytes(std::string bytes,
                                                                       const std::filesystem::path& p = "image.vhdx",
                                                                       bool info_only = false) {
  OpenOptions options;
  options.info_only = info_only;
  return platform::portable::open_image(
      platform::portable::File::in_memory(std::make_shared<const std::string>(std::move(bytes))), p, options);
}

// The whole guest view, read in pieces of `chunk` bytes (so reads cross block edges).
inline std::expected<std::string, platform::portable::Error> read_all(Image& image, std::size_t chunk = 100 * 1024 + 3) {
  std::string out(image.virtual_size(), '\0');
  for (std::uint64_t at = 0; at < out.size();) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, out.size() - at));
    auto r = image.read(at, std::as_writable_bytes(std::span(out.data() + at, n)));
    if (!r) return std::unexpected(r.error());
    at += n;
  }
  return out;
}

inline bool qemu_raw(const std::filesystem::path& image, const std::filesystem::path& raw) {
  return convert_to_raw("vhdx", image, raw);
}

}  // namespace vdiskd::testing
