#pragma once
// The read side of one connection: bytes read off the stream and not yet parsed, and the request
// body read from them. Bytes that arrive beyond the current request stay here for its body or for
// the next request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/body.h"
#include "web/request_parser.h"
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

// The least rate a body must arrive at: its bytes are due `grace` after it began, plus the time
// they take at `bytes_per_second`. A body that falls behind fails as a stalled read does.
struct BodyRate {
  std::chrono::milliseconds grace{5'000};
  std::uint64_t bytes_per_second = 64 * 1024;
};

// The request body as the handler reads it: Content-Length or chunked framing undone by the
// parser, the bytes taken from the connection's input.
class FramedBody final : public ByteSource {
 public:
  FramedBody(RequestParser& parser, ConnectionInput& input) : parser_(&parser), input_(&input) {}
  // The body begins now, and every read of it keeps to the rate (the drain of what the handler
  // left included).
  FramedBody(RequestParser& parser, ConnectionInput& input, BodyRate rate,
             Stream::Clock::time_point began = Stream::Clock::now())
      : parser_(&parser), input_(&input), rate_(rate), began_(began), received_at_start_(input.received()) {}

  std::expected<std::size_t, std::string> read(std::span<char> out) override;

  // The body has been read to its end (always so for a request without a body).
  bool finished() const { return parser_->is_done(); }

 private:
  std::expected<std::size_t, std::string> fail(std::string error);

  // The moment the bytes read so far make the next one due.
  Stream::Clock::time_point due() const;

  RequestParser* parser_;
  ConnectionInput* input_;
  std::optional<BodyRate> rate_;
  Stream::Clock::time_point began_{};
  std::uint64_t received_at_start_ = 0;
  // A body whose read failed once stays failed: its position on the wire is lost, and a
  // second wait for a stalled client would only double the delay.
  std::optional<std::string> failure_;
};

}  // namespace vdiskd::web
