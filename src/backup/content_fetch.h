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
struct Chunk {
  RangeList ranges;
  std::uint64_t bytes = 0;
};

// `ranges` after their first `skip` bytes, in requests of at most `chunk_bytes` bytes (and a
// range list short enough for any JSON body limit); empty ranges are dropped.
std::vector<Chunk> make_chunks(const RangeList& ranges, std::uint64_t skip, std::uint64_t chunk_bytes);

// Where content goes. Pieces come in disk order within a chunk; chunks interleave.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // The chunk is fetched from its start again: whatever it delivered so far is void.
  virtual void restart(std::size_t chunk) = 0;
  virtual std::expected<void, Error> put(std::size_t chunk, std::uint64_t offset, std::span<const std::byte> data) = 0;
  // Every byte of the chunk has been put.
  virtual std::expected<void, Error> finish(std::size_t chunk) = 0;
  // True when put() may be called from other threads, several at once, in any order.
  virtual bool takes_pieces_in_any_order() const { return false; }
};

struct FetchEvents {
  std::function<void(std::int64_t bytes)> received;                        // may be negative after a restart
  std::function<std::expected<void, Error>(std::size_t chunk)> chunk_done;  // after the sink's finish
  std::function<std::expected<void, Error>()> tick;                        // every few tenths of a second
};

std::expected<void, Error> fetch_chunks(const ServiceClient& client, const std::vector<Chunk>& chunks,
                                        unsigned connections, ChunkSink& sink, const FetchEvents& events);

}  // namespace vdiskd::backup
