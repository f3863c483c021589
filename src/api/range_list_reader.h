#pragma once
// The JSON form of a range list as request bodies carry it: an array whose elements are
// {"offset":N,"length":N} objects (keys in any order, other keys ignored) or [N,N] pairs.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vdisk/virtual_disk_change_range.h"

namespace vdiskd::api {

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

}  // namespace vdiskd::api
