#pragma once
// Beast's HTTP/1 parser fed by put() from the connection's own reads: it fills a RequestHead in
// arrival order and hands body bytes (framing removed) to whatever buffer the reader offers.
// On top of Beast it refuses what this service does not accept: target bytes that must be
// percent-encoded, more than 100 fields, a Transfer-Encoding other than plain "chunked", field
// values too large, versions other than 1.0 and 1.1.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <span>
#include <string>

#include "web/request.h"

namespace vdiskd::web {

inline constexpr std::size_t head_size_limit = 417'792;
inline constexpr std::size_t header_field_limit = 100;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestHead& head);

  // Where the next body bytes go; body_taken() tells how many arrived there.
  void offer(std::span<char> out) {
    sink_ = out;
    taken_ = 0;
  }
  std::size_t body_taken() const { return taken_; }

  // Why the head was refused, when our own rules refused it (Beast's error otherwise).
  const std::string& refusal() const { return refusal_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view name_text, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view bytes);
  void refuse(std::string reason, error_code& ec);

  RequestHead* head_;
  std::span<char> sink_;
  std::size_t taken_ = 0;
  std::size_t fields_ = 0;
  std::string refusal_;
};

}  // namespace vdiskd::web
