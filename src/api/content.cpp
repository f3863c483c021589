#include "api/content.h"

#include <algorithm>
#include <limits>
#include <string>

#include "api/range_lists.h"
#include "web/router.h"
#include "text/debug_quoted.h"

namespace vdiskd::api {

namespace {

// The body of a content answer: the disk's guest reader and the range list, delivering the
// ranges' bytes in list order, each from its own offset.
class ContentStream final : public web::ByteSource {
 public:
  // The reader stands at the first range's offset already.
  ContentStream(std::unique_ptr<vdisk::GuestReader> reader, vdisk::RangeList ranges)
      : reader_(std::move(reader)), ranges_(std::move(ranges)) {}

  // Bytes of the current range only, never more than it still holds; 0 ends the stream. One
  // position move per range.
  std::expected<std::size_t, std::string> read(std::span<char> out) override;
  // A file or zero stretch lies inside the current range; the move to the next range is made
  // here when the current one is done. A copied stretch spans what is left of the body, so
  // that read() fills the buffer across ranges.
  web::BodyStretch stretch(std::uint64_t max_length) override;
  void skip(std::uint64_t length) override;
  // The buffer the body is best pulled through: the answer's chunk size, unless reads of any
  // size cost the disk the same.
  std::size_t buffer_size(std::size_t chunk_size) const { return reader_->free_read_size().value_or(chunk_size); }

 private:
  // Past an exhausted range to the next one that has bytes, if the list has one; false when it
  // has none or the move failed (the failure waits for read()).
  bool to_range_with_bytes();

  std::unique_ptr<vdisk::GuestReader> reader_;  // released first: the disk with its attachment
  vdisk::RangeList ranges_;
  std::size_t index_ = 0;
  std::uint64_t delivered_ = 0;
  std::optional<std::string> failed_;  // a move made by stretch() that failed, for read() to report
};

std::expected<std::size_t, std::string> ContentStream::read(std::span<char> out) {
  if (failed_) return std::unexpected(*failed_);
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
    reader_->will_read(ranges_[index_].length);
  }
}

bool ContentStream::to_range_with_bytes() {
  while (ranges_[index_].length == delivered_) {
    if (index_ + 1 == ranges_.size()) return false;
    ++index_;
    delivered_ = 0;
    if (auto moved = reader_->seek(ranges_[index_].offset); !moved) {
      failed_ = vdisk::to_text(moved.error());
      return false;
    }
    reader_->will_read(ranges_[index_].length);
  }
  return true;
}

web::BodyStretch ContentStream::stretch(std::uint64_t max_length) {
  using Kind = web::BodyStretch::Kind;
  const web::BodyStretch copied{Kind::copied, max_length};
  if (ranges_.empty() || failed_ || !to_range_with_bytes()) return copied;
  const std::uint64_t remaining = ranges_[index_].length - delivered_;
  const web::BodyStretch found = reader_->stretch(std::min(remaining, max_length));
  return found.kind == Kind::copied ? copied : found;
}

void ContentStream::skip(std::uint64_t length) {
  reader_->skip(length);
  delivered_ += length;
}

// A list whose lengths add up past 2^64 - 1 describes no disk and cannot be announced; nor
// does a range no read can reach (`vdisk::reachable`): it would fail at the first range and end
// the body short at a later one.
constexpr web::HttpStatus unreadable_ranges{416};

// The call of both content routes: the disk's guest reader made (attached, on Windows) and moved
// to the first range, streamed as one body of the list's total length. A list no read can serve
// ends the request before a disk is opened.
std::expected<DiskCall, web::RouteOutcome> content_call(vdisk::RangeList ranges) {
  std::optional<std::uint64_t> total = total_length(ranges);
  if (!total || !std::ranges::all_of(ranges, vdisk::reachable))
    return std::unexpected(web::RouteOutcome::failure(unreadable_ranges));
  return DiskCall{[total = *total, ranges = std::move(ranges)](vdisk::Disk& disk) mutable -> DiskAnswer {
    auto reader = disk.guest_reader();
    if (!reader) return std::unexpected(reader.error());
    if (!ranges.empty()) {
      if (auto moved = (*reader)->seek(ranges.front().offset); !moved) return std::unexpected(moved.error());
      (*reader)->will_read(ranges.front().length);
    }
    auto stream = std::make_unique<ContentStream>(std::move(*reader), std::move(ranges));
    web::Response response;
    response.status = web::HttpStatus{200};
    response.headers.push_back({"Content-Length", std::to_string(total)});
    response.headers.push_back({"Content-Type", "application/octet-stream"});
    const std::size_t buffer_size = stream->buffer_size(content_chunk_size);
    response.body = web::StreamedBody{std::move(stream), buffer_size};
    return web::RouteOutcome::success(std::move(response));
  }};
}

}  // namespace

std::optional<std::uint64_t> total_length(const vdisk::RangeList& ranges) {
  std::uint64_t total = 0;
  for (const auto& range : ranges) {
    if (range.length > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += range.length;
  }
  return total;
}

std::expected<DiskCall, web::RouteOutcome> get_disk_content(const ServiceContext&, const std::string&,
                                                            web::Request& request, web::Body&) {
  auto ranges = find_ranges(request.query());
  if (!ranges) {
    if (const auto* refused = std::get_if<RangesRefused>(&ranges.error()))
      web::warn_unconvertible("ranges", text::debug_quoted(refused->message));
    else
      web::warn_missing_query("ranges");
    return std::unexpected(web::RouteOutcome::forward());
  }
  return content_call(std::move(*ranges));
}

std::expected<DiskCall, web::RouteOutcome> get_disk_content_post(const ServiceContext& service, const std::string&,
                                                                 web::Request&, web::Body& body) {
  auto ranges = read_range_list_body(service.limits, body);
  if (!ranges) return std::unexpected(web::RouteOutcome::failure(ranges.error()));
  return content_call(std::move(*ranges));
}

}  // namespace vdiskd::api
