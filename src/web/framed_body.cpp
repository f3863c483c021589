/*
 * Gives the handler the request body in pieces, undoing the framing through the parser. A read
 * returns as soon as it has some bytes, and 0 once the body is complete or when out is empty;
 * bytes not consumed stay in the input for the next request.
 */
#include "web/framed_body.h"

#include <boost/asio/buffer.hpp>
#include <algorithm>
#include <boost/beast/http/error.hpp>

namespace vdiskd::web {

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
  // At 65536 bytes per second, 131072 arrived bytes give 2000 ms, so with 5 s of grace the next
  // byte is due 7 s after began_. The max keeps a rate of 0 from dividing by zero.
  const auto at_rate = std::chrono::milliseconds(arrived * 1000 / std::max<std::uint64_t>(rate_->bytes_per_second, 1));
  return began_ + rate_->grace + at_rate;
}

std::expected<std::size_t, std::string> FramedBody::fail(std::string error) {
  failure_ = error;
  return std::unexpected(std::move(error));
}

}  // namespace vdiskd::web
