/*
 * Turns the `ranges` parameter into a list of offset and length pairs. find_ranges walks the
 * query's items and hands each matching value to parse_ranges_query, which splits it at commas,
 * then each piece at the colon, and reads both halves as decimal numbers. A refusal at either
 * level comes back as text and ends the walk. Ranges keep the order they were written in and are
 * neither merged nor compared with a disk's size.
 */
#include "api/ranges_query.h"

#include <charconv>
#include <vector>

#include "web/http.h"

namespace vdiskd::api {

namespace {

// Keeps empty parts: "0:1," gives "0:1" and an empty part, and an empty text gives one empty part,
// so an empty value is refused below for having no colon.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// [ "+" ] 1*DIGIT, at most 2^64 - 1; leading zeros are fine.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // from_chars takes no leading plus, so it is stripped here; a second one fails the digit check.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : text)
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range)
    return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

}  // namespace

std::expected<vdisk::RangeList, std::string> parse_ranges_query(std::string_view value) {
  vdisk::RangeList ranges;
  for (std::string_view piece : split(value, ',')) {
    std::vector<std::string_view> parts = split(piece, ':');
    if (parts.size() > 2) return std::unexpected(std::string("Too many values separated by :"));
    if (parts.size() < 2) return std::unexpected(std::string("Expected two values separated by :"));
    auto offset = parse_number(parts[0]);
    if (!offset) return std::unexpected(offset.error());
    auto length = parse_number(parts[1]);
    if (!length) return std::unexpected(length.error());
    ranges.push_back({*offset, *length});
  }
  return ranges;
}

std::expected<vdisk::RangeList, std::variant<RangesMissing, RangesRefused>> find_ranges(
    std::optional<std::string_view> query) {
  std::optional<vdisk::RangeList> found;
  if (query) {
    for (const web::QueryItem& item : web::query_items(*query)) {
      if (item.key != "ranges") continue;
      auto ranges = parse_ranges_query(item.value);
      if (!ranges) return std::unexpected(RangesRefused{std::move(ranges.error())});
      found = std::move(*ranges);
    }
  }
  if (!found) return std::unexpected(RangesMissing{});
  return std::move(*found);
}

}  // namespace vdiskd::api
