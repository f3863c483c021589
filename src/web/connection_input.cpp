/*
 * Buffers one connection's bytes between its stream and the request parser, and hands a request
 * body out piece by piece. Pending bytes lie between two offsets in one buffer: fill() and
 * preload() add at the end, consuming moves the start. A body read feeds pending bytes to the
 * parser first and fills only when the parser can't go on. fill() may move or reallocate the
 * buffer, so a view from pending() must be taken again after it.
 */
#include "web/connection_input.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "web/request_parser.h"

namespace vdiskd::web {

namespace {
constexpr std::size_t initial_size = 16 * 1024;
constexpr std::size_t min_read = 4 * 1024;
// A head may fill the buffer up to its limit; one more read shows that it went beyond.
constexpr std::size_t max_size = head_size_limit + min_read;
}  // namespace

ConnectionInput::ConnectionInput(Stream& stream) : stream_(&stream), buffer_(initial_size) {}

std::expected<std::size_t, SocketError> ConnectionInput::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < min_read && begin_ > 0) {
    // With a buffer of 16384 bytes, begin_ 13000 and end_ 14000, only 2384 are free; moving the
    // 1000 pending bytes to the front leaves 15384. The ranges may overlap, hence memmove.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < min_read && buffer_.size() < max_size)
    buffer_.resize(std::min(max_size, buffer_.size() * 2));
  // A result of 0 tells callers that the peer closed, so a full buffer must be an error.
  if (buffer_.size() == end_)
    return std::unexpected(SocketError{SocketError::Kind::other, "read buffer full"});
  auto got = stream_->read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  if (got) {
    end_ += *got;
    received_ += *got;
  }
  return got;
}

void ConnectionInput::preload(std::string_view bytes) {
  if (bytes.empty()) return;
  if (buffer_.size() - end_ < bytes.size()) buffer_.resize(end_ + bytes.size());
  std::memcpy(buffer_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

std::expected<std::size_t, std::string> FramedBody::read(std::span<char> out) {
  if (failure_) return std::unexpected(*failure_);
  if (out.empty() || parser_->is_done()) return 0;
  parser_->offer(out);
  while (parser_->body_taken() == 0 && !parser_->is_done()) {
    std::string_view pending = input_->pending();
    bool need_more = pending.empty();
    if (!need_more) {
      boost::beast::error_code ec;
      std::size_t used = parser_->put(boost::asio::buffer(pending.data(), pending.size()), ec);
      input_->consume(used);
      // An element cut off at the end of pending is no failure: fill() adds behind the unconsumed
      // part and the parser is given it again.
      if (ec == boost::beast::http::error::need_more) need_more = true;
      else if (ec) return fail(ec.message());
      else if (used == 0 && parser_->body_taken() == 0) need_more = true;
    }
    if (need_more) {
      if (rate_) input_->stream().set_read_deadline(due());
      auto got = input_->fill();
      if (!got) return fail(got.error().text);
      if (*got == 0) return fail("connection closed before the end of the body");
    }
  }
  return parser_->body_taken();
}

Stream::Clock::time_point FramedBody::due() const {
  const std::uint64_t arrived = input_->received() - received_at_start_;
  const auto at_rate = std::chrono::milliseconds(arrived * 1000 / std::max<std::uint64_t>(rate_->bytes_per_second, 1));
  return began_ + rate_->grace + at_rate;
}

std::expected<std::size_t, std::string> FramedBody::fail(std::string error) {
  failure_ = error;
  return std::unexpected(std::move(error));
}

}  // namespace vdiskd::web
