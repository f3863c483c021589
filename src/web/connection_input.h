#pragma once
// The read side of one connection: bytes read off the stream and not yet parsed. Bytes that
// arrive beyond the current request stay here for its body or for the next request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "web/stream.h"

namespace vdiskd::web {

class ConnectionInput {
 public:
  explicit ConnectionInput(Stream& stream);

  std::string_view pending() const { return std::string_view(buffer_.data() + begin_, end_ - begin_); }
  void consume(std::size_t n) { begin_ += n; }
  // Reads once more from the stream, keeping what is pending; 0 when the peer closed it.
  // The buffer grows only while pending bytes fill it (a long head), up to a little over the head size limit.
  std::expected<std::size_t, SocketError> fill();

  // Bytes read off the stream before this input took it over (by the intake): they come first.
  void preload(std::string_view bytes);
  // How many bytes fill() has read so far, for the body's minimum rate.
  std::uint64_t received() const { return received_; }

  Stream& stream() { return *stream_; }

 private:
  Stream* stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace vdiskd::web
