// TEMPORARY raw-only stand-in until the real writer lands on main; never merged.
#include "backup/image_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace backup {
std::optional<ImageFormat> parse_image_format(std::string_view text) {
  if (text == "raw") return ImageFormat::raw;
  if (text == "vhd") return ImageFormat::vhd;
  if (text == "vhdx") return ImageFormat::vhdx;
  return std::nullopt;
}
namespace {
class RawWriter final : public ImageWriter {
 public:
  RawWriter(int fd, std::filesystem::path path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~RawWriter() override { ::close(fd_); }
  std::expected<void, std::string> write(std::uint64_t offset, std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n <= 0) return std::unexpected("cannot write " + path_.string() + ": " + std::strerror(errno));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  std::expected<void, std::string> finish() override {
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::fsync(fd_) != 0)
      return std::unexpected("cannot finish " + path_.string() + ": " + std::strerror(errno));
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
  std::uint64_t size_;
};
}  // namespace
std::expected<std::unique_ptr<ImageWriter>, std::string> create_image_writer(ImageFormat format,
                                                                             const std::filesystem::path& path,
                                                                             std::uint64_t virtual_size) {
  if (format != ImageFormat::raw) return std::unexpected(std::string("only raw for now"));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  return std::make_unique<RawWriter>(fd, path, virtual_size);
}
}  // namespace backup
