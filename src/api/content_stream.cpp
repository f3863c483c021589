#include "api/content_stream.h"

#include <algorithm>

namespace vdiskd::api {

std::expected<std::size_t, std::string> ContentStream::read(std::span<char> out) {
  if (ranges_.empty()) return 0;
  for (;;) {
    const vdisk::VirtualDiskChangeRange& range = ranges_[index_];
    const std::uint64_t remaining = range.length - delivered_;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, out.size()));
    // The last range asks even for 0 bytes: the reader's own end is the stream's end.
    if (n > 0 || index_ + 1 == ranges_.size()) {
      auto got = reader_->read(out.first(n));
      if (!got) return std::unexpected(vdisk::to_text(got.error()));
      delivered_ += *got;
      return *got;
    }
    ++index_;
    delivered_ = 0;
    if (auto moved = reader_->seek(ranges_[index_].offset); !moved)
      return std::unexpected(vdisk::to_text(moved.error()));
  }
}

}  // namespace vdiskd::api
