/*
 * Reads a request body into memory up to a limit, checks that it is UTF-8 and parses it as a range
 * list. A failed read or invalid UTF-8 gives 400 with nothing logged here. A parse failure is
 * logged and gives 422 for a data error, 400 otherwise.
 */
#include "api/range_list_body.h"

#include <algorithm>
#include <string>

#include "api/range_list_reader.h"
#include "log/logger.h"
#include "text/utf8.h"

namespace vdiskd::api {

namespace {

constexpr std::size_t initial_buffer = 512;

// The body up to the limit; bytes beyond it are left for the connection to deal with.
std::expected<std::string, std::string> read_up_to(web::Body& body, std::uint64_t limit) {
  std::string text;
  text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(initial_buffer, limit)));
  std::size_t filled = 0;
  while (filled < limit) {
    // Doubling stops at the limit: for 1500 the sizes are 512, 1024, 1500. The span read into is
    // therefore never empty, and 0 bytes can mean the end of the body.
    if (filled == text.size())
      text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(text.size() * 2, limit)));
    auto got = body.read(std::span<char>(text.data() + filled, text.size() - filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  // Drops the unused tail, whose zero bytes would otherwise reach the parser.
  text.resize(filled);
  return text;
}

}  // namespace

std::expected<vdisk::RangeList, web::HttpStatus> read_range_list_body(const config::Limits& limits,
                                                                      web::Body& body) {
  auto text = read_up_to(body, limits.find("json").value_or(default_json_limit));
  if (!text || !text::is_valid_utf8(*text)) return std::unexpected(web::HttpStatus{400});
  auto ranges = read_range_list(*text);
  if (!ranges) {
    VDISKD_LOG(log::Severity::error, log::Kind::indented, log::Origin::service,
               "Couldn't parse JSON body: " + to_text(ranges.error()));
    return std::unexpected(web::HttpStatus{ranges.error().data_error ? std::uint16_t{422} : std::uint16_t{400}});
  }
  return std::move(*ranges);
}

}  // namespace vdiskd::api
