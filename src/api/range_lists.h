#pragma once
// Range lists in every form they cross the service's edge: the JSON array of request bodies
// and of answers, the body guard of the content POST, and the `ranges` query parameter.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/settings.h"
#include "vdisk/records.h"
#include "web/body.h"
#include "web/http.h"

namespace vdiskd::api {

// --- JSON in request bodies ----------------------------------------------------------------

// The JSON form of a range list as request bodies carry it: an array whose elements are
// {"offset":N,"length":N} objects (keys in any order, other keys ignored) or [N,N] pairs.
struct JsonRefusal {
  // Well-formed JSON that is no range list (422), as opposed to malformed JSON (400).
  bool data_error = false;
  std::string description;
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes read on that line when the error was found
};

// Values nested deeper than this are refused as malformed, so no body can exhaust the stack.
inline constexpr std::size_t max_json_depth = 128;

// The text must be valid UTF-8.
std::expected<vdisk::RangeList, JsonRefusal> read_range_list(std::string_view text);

// Error("<description>", line: L, column: C)
std::string to_text(const JsonRefusal& refusal);

// --- JSON in answers -----------------------------------------------------------------------

// The JSON form of a range list as answers carry it.
// [{"offset":0,"length":2097152},...] with no whitespace; an empty list is [].
std::string write_range_list(const vdisk::RangeList& ranges);

// --- the body guard of the content POST ----------------------------------------------------

// The body guard of the content POST: the body read up to the "json" limit and read as a range
// list, or the status the request is refused with.
inline constexpr std::uint64_t default_json_limit = 1 << 20;

// 400 for a failed read, text that is not UTF-8 or malformed JSON; 422 for JSON that is no
// range list. JSON refusals are logged; read failures are not.
std::expected<vdisk::RangeList, web::HttpStatus> read_range_list_body(const config::Limits& limits,
                                                                      web::Body& body);

// --- the `ranges` query parameter ----------------------------------------------------------

// The `ranges` query parameter of the content route: offset:length entries separated by ",".
// One item's raw value (not percent-decoded); a refusal carries its message.
std::expected<vdisk::RangeList, std::string> parse_ranges_query(std::string_view value);

// The outcome of looking for `ranges` in a whole query.
struct RangesMissing {};
struct RangesRefused {
  std::string message;
};

// Every item keyed exactly "ranges" in order; the last one counts, the first refusal ends it.
std::expected<vdisk::RangeList, std::variant<RangesMissing, RangesRefused>> find_ranges(
    std::optional<std::string_view> query);

}  // namespace vdiskd::api
