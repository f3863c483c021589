#pragma once
// Disk content over several connections at once: a list of ranges cut into requests, each
// fetched with the content route and handed, as it arrives, to a sink at its disk offsets.
// A body that ends short is fetched again a few times before the run gives up.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "backup/service_client.h"

namespace vdiskd::backup {

// The ranges of one content request.
struct Request {
  RangeList ranges;
  std::uint64_t bytes = 0;
};

// `ranges` (sorted, not overlapping) cut at every multiple of `unit` and gathered into
// requests of at most `request_bytes` bytes (and a range list short enough for any JSON body
// limit), each holding every piece of the units it touches: a unit's content arrives in one
// request. Empty ranges are dropped.
std::vector<Request> make_requests(const RangeList& ranges, std::uint64_t unit, std::uint64_t request_bytes);

// Where content goes. Pieces come in disk order within a request; requests interleave.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  // The request is fetched from its start again: whatever it delivered so far is void.
  virtual void restart(std::size_t request) = 0;
  virtual std::expected<void, Error> put(std::size_t request, std::uint64_t offset, std::span<const std::byte> data) = 0;
  // Every byte of the request has been put.
  virtual std::expected<void, Error> finish(std::size_t request) = 0;
};

struct FetchEvents {
  std::function<void(std::int64_t bytes)> received;                        // may be negative after a restart
  std::function<std::expected<void, Error>(std::size_t request)> request_done;  // after the sink's finish
  std::function<std::expected<void, Error>()> tick;                        // every few tenths of a second
};

std::expected<void, Error> fetch_content(const ServiceClient& client, const std::vector<Request>& requests,
                                        unsigned connections, ContentSink& sink, const FetchEvents& events);

}  // namespace vdiskd::backup
