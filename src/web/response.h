#pragma once
// A response as handlers and the pipeline build it and the response writer puts it on the wire.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "web/http.h"

namespace vdiskd::web {

// A pull source of body bytes. read gives 0 at the end; an error text ends the body.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::string> read(std::span<char> out) = 0;
};

// A body of known length held in memory. `length` is what Content-Length announces; for a HEAD
// answer `bytes` is emptied and `length` kept.
struct SizedBody {
  std::string bytes;
  std::uint64_t length = 0;
};

// A body pulled through one buffer of `chunk_size` bytes. Without a Content-Length header of
// the answer's own it is sent chunked.
struct StreamedBody {
  std::unique_ptr<ByteSource> source;
  std::size_t chunk_size = 16384;
};

using ResponseBody = std::variant<std::monostate, SizedBody, StreamedBody>;

struct Response {
  std::optional<HttpStatus> status;  // absent: 200 OK
  Headers headers;
  ResponseBody body;

  HttpStatus effective_status() const { return status.value_or(HttpStatus{200}); }
  static SizedBody sized(std::string bytes) {
    std::uint64_t n = bytes.size();
    return SizedBody{std::move(bytes), n};
  }
};

}  // namespace vdiskd::web
