#pragma once
// The `ranges` query parameter of the content route: offset:length entries separated by ",".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vdisk/virtual_disk_change_range.h"

namespace vdiskd::api {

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
