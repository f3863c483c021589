#pragma once
// Small helpers for the VHD suites: open an image, read its whole guest view in chunks.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/portable/image.h"

namespace vdiskd::testing {

namespace portable = vdiskd::platform::portable;

inline std::unique_ptr<portable::Image> open_ok(const std::filesystem::path& path,
                                                portable::OpenOptions options = {}) {
  auto image = portable::open_image(path, options);
  EXPECT_TRUE(image.has_value()) << path << ": code 0x" << std::hex << (image ? 0u : code_of(image.error()));
  return image ? std::move(*image) : nullptr;
}

inline std::uint32_t open_error(const std::filesystem::path& path, portable::OpenOptions options = {}) {
  auto image = portable::open_image(path, options);
  return image ? 0u : code_of(image.error());
}

// The guest view read `chunk` bytes at a time (the last read may be shorter); empty on error.
inline std::string read_all(portable::Image& image, std::size_t chunk) {
  std::string out(image.virtual_size(), '\0');
  for (std::uint64_t at = 0; at < out.size(); at += chunk) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, out.size() - at));
    auto r = image.read(at, std::as_writable_bytes(std::span(out.data() + at, n)));
    if (!r) {
      ADD_FAILURE() << "read at " << at << " failed: 0x" << std::hex << r.error();
      return {};
    }
  }
  return out;
}

// Index of the first differing byte, or npos; keeps failure messages short on big buffers.
inline std::size_t first_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return std::min(a.size(), b.size());
  auto m = std::mismatch(a.begin(), a.end(), b.begin());
  return m.first == a.end() ? std::string::npos : static_cast<std::size_t>(m.first - a.begin());
}

}  // namespace vdiskd::testing
