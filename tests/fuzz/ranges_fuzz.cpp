// libFuzzer target for the two ways a client lists ranges: the content route's query (the whole
// query string, `ranges` items and all) and the JSON range-list body. Each input is read both ways.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/range_lists.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)vdiskd::api::find_ranges(input);
  if (vdiskd::text::is_valid_utf8(input)) {
    auto read = vdiskd::api::read_range_list(input);
    if (!read) (void)vdiskd::api::to_text(read.error());
  }
  return 0;
}
