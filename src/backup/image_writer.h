#pragma once
// The image a restore writes: a sparse raw file, a fixed VHD or a dynamic VHDX, written front to
// back as the disk's bytes arrive, so no image is ever held whole in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vdiskd::backup {

enum class ImageFormat { raw, vhd, vhdx };

// "raw", "vhd", "vhdx"; anything else is nullopt.
std::optional<ImageFormat> parse_image_format(std::string_view text);

// Writes one disk image front to back. Ranges never written read as zeros (raw: holes; VHD fixed:
// zeros; VHDX dynamic: unallocated blocks).
class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  // Calls come in increasing, non-overlapping offset order, each inside [0, virtual_size).
  virtual std::expected<void, std::string> write(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  // Writes what remains (footer, BAT, headers), fsyncs the file. After it the file is complete.
  virtual std::expected<void, std::string> finish() = 0;
};

// Creates `path` exclusively (fails if it exists) for an image of `virtual_size` guest bytes.
// Errors are one line of text naming the file.
std::expected<std::unique_ptr<ImageWriter>, std::string> create_image_writer(
    ImageFormat format, const std::filesystem::path& path, std::uint64_t virtual_size);

}  // namespace vdiskd::backup
