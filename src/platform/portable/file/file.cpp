#include "platform/portable/file/file.h"

#include <cstring>
#include <utility>

namespace vdiskd::platform::portable {

namespace {

bool inside(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace

File File::in_memory(std::shared_ptr<const std::string> bytes) {
  FileIdentity identity;
  identity.size = bytes->size();
  File file(no_file, identity);
  file.memory_ = std::move(bytes);
  return file;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, no_file)), opened_(other.opened_), memory_(std::move(other.memory_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ != no_file) close_native(fd_);
    fd_ = std::exchange(other.fd_, no_file);
    opened_ = other.opened_;
    memory_ = std::move(other.memory_);
  }
  return *this;
}

File::~File() {
  if (fd_ != no_file) close_native(fd_);
}

std::expected<FileIdentity, Error> File::identity() const {
  if (memory_) return opened_;
  return native_identity(fd_);
}

bool File::contains(std::uint64_t offset, std::uint64_t length) const {
  if (inside(size(), offset, length)) return true;
  auto now = identity();
  return now && inside(now->size, offset, length);
}

std::expected<void, Error> File::read_exact(std::uint64_t offset, std::span<std::byte> out) const {
  if (!contains(offset, out.size())) return fail(Fault::end_of_file);
  if (!memory_) return native_read(fd_, offset, out);
  if (!out.empty()) std::memcpy(out.data(), memory_->data() + offset, out.size());
  return {};
}

}  // namespace vdiskd::platform::portable
