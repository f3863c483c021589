#include "web/connection_input.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "web/http.h"

namespace vdiskd::web {

namespace {
// Small at first: most heads are short, and the intake holds thousands of connections.
constexpr std::size_t initial_size = 4 * 1024;
constexpr std::size_t min_read = 1024;
// A head may fill the buffer up to its limit; one more read shows that it went beyond.
constexpr std::size_t max_size = head_size_limit + min_read;
}  // namespace

std::expected<std::size_t, SocketError> ConnectionInput::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < min_read && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < min_read && buffer_.size() < max_size) {
    std::vector<char> larger(std::clamp(buffer_.size() * 2, initial_size, max_size));
    if (end_ > begin_) std::memcpy(larger.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_.swap(larger);  // the old buffer is given back at once
  }
  if (buffer_.size() == end_)
    return std::unexpected(SocketError{SocketError::Kind::other, "read buffer full"});
  auto got = stream_->read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  if (got) {
    end_ += *got;
    received_ += *got;
  }
  return got;
}

std::expected<bool, std::string> parse_head(ConnectionInput& input, RequestParser& parser) {
  // Empty lines before a request line are not part of it.
  if (!parser.got_some()) {
    std::string_view pending = input.pending();
    std::size_t skipped = 0;
    while (pending.substr(skipped, 2) == "\r\n") skipped += 2;
    input.consume(skipped);
  }
  std::string_view pending = input.pending();
  const bool lone_cr = !parser.got_some() && pending == "\r";  // perhaps the start of one more empty line
  if (!pending.empty() && !lone_cr) {
    boost::beast::error_code ec;
    std::size_t used = 0;
    try {
      used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    } catch (const std::exception& e) {  // Beast's length checks throw
      return std::unexpected(std::string(e.what()));
    }
    input.consume(used);
    if (!ec && parser.is_header_done()) return true;
    if (ec && ec != boost::beast::http::error::need_more)
      return std::unexpected(parser.refusal().empty() ? ec.message() : parser.refusal());
  }
  if (input.pending().size() > head_size_limit) return std::unexpected(std::string("request head too large"));
  return false;
}

std::expected<BodyProgress, std::string> parse_body(ConnectionInput& input, RequestParser& parser,
                                                    std::span<char> out) {
  parser.offer(out);
  while (parser.body_taken() == 0 && !parser.is_done()) {
    std::string_view pending = input.pending();
    if (pending.empty()) return BodyProgress{0, true};
    boost::beast::error_code ec;
    std::size_t used = 0;
    try {
      used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    input.consume(used);
    if (parser.body_taken() > 0) break;
    if (ec && ec != boost::beast::http::error::need_more) return std::unexpected(ec.message());
    if (ec || used == 0) {
      // The parser waits for the end of a line or a trailer, holding all of it meanwhile.
      if (input.pending().size() > framing_line_limit)
        return std::unexpected(std::string("chunk line or trailer too long"));
      return BodyProgress{0, true};
    }
  }
  return BodyProgress{parser.body_taken(), false};
}

bool expects_continue(const RequestHead& head) {
  if (head.version < 11) return false;
  const Header* expect = find_header(head.headers, "expect");
  return expect && iequals(expect->value, "100-continue");
}

std::expected<std::size_t, std::string> FramedBody::read(std::span<char> out) {
  if (failure_) return std::unexpected(*failure_);
  if (out.empty()) return 0;
  RequestReading& r = *reading_;
  if (r.ahead_used < r.body_ahead.size()) {
    const std::size_t n = std::min(out.size(), r.body_ahead.size() - r.ahead_used);
    std::memcpy(out.data(), r.body_ahead.data() + r.ahead_used, n);
    r.ahead_used += n;
    return n;
  }
  if (r.body_failure) return fail(*r.body_failure);
  for (;;) {
    auto step = parse_body(*input_, r.parser, out);
    if (!step) return fail(step.error());
    if (!step->more) return step->taken;
    input_->stream().set_read_deadline(due());
    auto got = input_->fill();
    if (!got) return fail(got.error().text);
    if (*got == 0) return fail("connection closed before the end of the body");
  }
}

Stream::Clock::time_point FramedBody::due() const {
  const std::uint64_t arrived = input_->received() - received_at_start_;
  const auto at_rate = std::chrono::milliseconds(arrived * 1000 / std::max<std::uint64_t>(rate_.bytes_per_second, 1));
  return began_ + rate_.grace + at_rate;
}

std::expected<std::size_t, std::string> FramedBody::fail(std::string error) {
  failure_ = error;
  return std::unexpected(std::move(error));
}

}  // namespace vdiskd::web
