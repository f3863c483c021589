#pragma once
// The read side of one connection: bytes read off the stream and not yet parsed, the request being
// read from them, and its body as the handler reads it. Bytes that arrive beyond the current
// request stay here for its body or for the next request.
//
// The intake and the workers read requests with this one reader: where a head ends, how its body
// is framed (Content-Length, chunked) and whether it waits for "100 Continue" are decided once, by
// the one parser of a request, whichever thread feeds it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/body.h"
#include "web/request.h"
#include "web/request_parser.h"
#include "web/stream.h"

namespace vdiskd::web {

// A chunk line (size and extensions) or the trailer of a chunked body longer than this is malformed:
// the parser holds each whole while it reads it.
inline constexpr std::size_t framing_line_limit = 4096;

class ConnectionInput {
 public:
  explicit ConnectionInput(Stream& stream) : stream_(&stream) {}
  ConnectionInput(const ConnectionInput&) = delete;
  ConnectionInput& operator=(const ConnectionInput&) = delete;

  std::string_view pending() const { return std::string_view(buffer_.data() + begin_, end_ - begin_); }
  void consume(std::size_t n) { begin_ += n; }
  // Reads once more from the stream, keeping what is pending; 0 when the peer closed it.
  // The buffer grows only while pending bytes fill it (a long head), up to a little over the head
  // size limit.
  std::expected<std::size_t, SocketError> fill();

  // How many bytes fill() has read so far, for the body's minimum rate.
  std::uint64_t received() const { return received_; }
  // The memory the buffer takes.
  std::size_t held() const { return buffer_.capacity(); }

  Stream& stream() { return *stream_; }

 private:
  Stream* stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;
};

// One request as far as it has been read: its head, the parser that read it and goes on with its
// body, and what was read of the body before the handler came to it (by the intake, which waits
// for a body's first bytes so that no worker has to).
struct RequestReading {
  RequestHead head;
  RequestParser parser{head};
  std::string body_ahead;  // framing removed
  std::size_t ahead_used = 0;
  // Why the body could not be read beyond body_ahead, when it could not.
  std::optional<std::string> body_failure;
  bool continue_sent = false;  // "100 Continue" is on the wire already

  RequestReading() = default;
  RequestReading(const RequestReading&) = delete;
  RequestReading& operator=(const RequestReading&) = delete;
};

// Parses what is pending of a head: true once it is in whole, false while more must be read; the
// reason when it can never be (malformed, too many fields, too large).
std::expected<bool, std::string> parse_head(ConnectionInput& input, RequestParser& parser);

// Body bytes, framing removed, parsed from what is pending into `out` (not empty). `taken` 0 and
// `more` false: the body has ended. `more`: nothing could be taken before more is read.
struct BodyProgress {
  std::size_t taken = 0;
  bool more = false;
};
std::expected<BodyProgress, std::string> parse_body(ConnectionInput& input, RequestParser& parser,
                                                    std::span<char> out);

// An HTTP/1.1 request that waits for "100 Continue" before it sends its body.
bool expects_continue(const RequestHead& head);
inline constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// The least rate a body must arrive at: its bytes are due `grace` after it began, plus the time
// they take at `bytes_per_second`. A body that falls behind fails as a stalled read does.
struct BodyRate {
  std::chrono::milliseconds grace{5'000};
  std::uint64_t bytes_per_second = 64 * 1024;
};

// The request body as the handler reads it: first what was read ahead, then the parser's framing
// undone on the connection's input.
class FramedBody final : public ByteSource {
 public:
  // The body began at `began`, and every read of it keeps to the rate (the drain of what the
  // handler left included).
  FramedBody(RequestReading& reading, ConnectionInput& input, BodyRate rate, Stream::Clock::time_point began)
      : reading_(&reading), input_(&input), rate_(rate), began_(began), received_at_start_(input.received()) {}

  std::expected<std::size_t, std::string> read(std::span<char> out) override;

  // The body has been read to its end (always so for a request without a body).
  bool finished() const {
    return reading_->parser.is_done() && reading_->ahead_used == reading_->body_ahead.size();
  }

 private:
  std::expected<std::size_t, std::string> fail(std::string error);

  // The moment the bytes read so far make the next one due.
  Stream::Clock::time_point due() const;

  RequestReading* reading_;
  ConnectionInput* input_;
  BodyRate rate_;
  Stream::Clock::time_point began_{};
  std::uint64_t received_at_start_ = 0;
  // A body whose read failed once stays failed: its position on the wire is lost, and a
  // second wait for a stalled client would only double the delay.
  std::optional<std::string> failure_;
};

}  // namespace vdiskd::web
