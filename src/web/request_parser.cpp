#include "web/request_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "text/strings.h"

namespace vdiskd::web {

namespace {

namespace http = boost::beast::http;

// The bytes a request target may hold as they stand; everything else must be percent-encoded.
constexpr std::array<bool, 256> target_bytes = [] {
  std::array<bool, 256> allowed{};
  auto allow = [&](int from, int to) {
    for (int c = from; c <= to; ++c) allowed[static_cast<std::size_t>(c)] = true;
  };
  allow(0x21, 0x21);
  allow(0x23, 0x3B);
  allow(0x3D, 0x3D);
  allow(0x3F, 0x5B);
  allow(0x5D, 0x7E);
  return allowed;
}();


}  // namespace

RequestParser::RequestParser(RequestHead& head) : head_(&head) {
  header_limit(static_cast<std::uint32_t>(head_size_limit));
  // An absent body limit is mishandled by this Beast version; the largest value means none.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::refuse(std::string reason, error_code& ec) {
  refusal_ = std::move(reason);
  ec = http::error::bad_value;
}

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  for (unsigned char c : target)
    if (!target_bytes[c]) return refuse("invalid byte in the request target", ec);
  if (version != 10 && version != 11) return refuse("unsupported HTTP version", ec);
  head_->method.assign(method.data(), method.size());
  head_->target.assign(target.data(), target.size());
  head_->version = static_cast<unsigned>(version);
  // Clients send a handful of fields: one allocation holds them, not one per doubling.
  head_->headers.reserve(8);
}

void RequestParser::on_field_impl(field name, string_view name_text, string_view value, error_code& ec) {
  if (is_header_done()) return;  // trailer fields of a chunked body are not part of the head
  if (++fields_ > header_field_limit) return refuse("too many header fields", ec);
  // Any other coding would leave the body unframed and let its bytes pass for a next request.
  if (name == field::transfer_encoding && !iequals(text::trim_blanks(std::string_view(value.data(), value.size())), "chunked"))
    return refuse("unsupported Transfer-Encoding", ec);
  head_->headers.push_back(Header{std::string(name_text.data(), name_text.size()),
                                  std::string(value.data(), value.size())});
}

std::size_t RequestParser::take(string_view bytes) {
  std::size_t n = std::min(bytes.size(), sink_.size() - taken_);
  std::memcpy(sink_.data() + taken_, bytes.data(), n);
  taken_ += n;
  return n;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) { return take(body); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) { return take(body); }

}  // namespace vdiskd::web
