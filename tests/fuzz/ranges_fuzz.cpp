// libFuzzer target for the two ways a client lists ranges: the content route's query (the whole
// query string, `ranges` items and all) and the JSON range-list body. Each input is read both ways.
// Beyond the absence of a crash: a list read is written back and read again to the same list, in
// the JSON form answers carry and in the query form clients send.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/range_lists.h"
#include "text/utf8.h"

namespace {

// The list as the `ranges` item's value: offset:length entries joined by ",".
std::string query_form(const vdiskd::vdisk::RangeList& ranges) {
  std::string text;
  for (const auto& range : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(range.offset) + ":" + std::to_string(range.length);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto found = vdiskd::api::find_ranges(input); found && !found->empty()) {
    auto again = vdiskd::api::parse_ranges_query(query_form(*found));
    if (!again || *again != *found) std::abort();
  }
  if (vdiskd::text::is_valid_utf8(input)) {
    auto read = vdiskd::api::read_range_list(input);
    if (!read) {
      (void)vdiskd::api::to_text(read.error());
    } else {
      auto again = vdiskd::api::read_range_list(vdiskd::api::write_range_list(*read));
      if (!again || *again != *read) std::abort();
    }
  }
  return 0;
}
