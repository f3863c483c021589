#include "api/range_list_writer.h"

#include "api/json_text.h"

namespace vdiskd::api {

std::string write_range_list(const vdisk::RangeList& ranges) {
  std::string out;
  // 22 bytes of structure per range and a few digits each: one allocation for typical lists.
  out.reserve(2 + ranges.size() * 40);
  out += '[';
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"offset\":";
    append_json_number(out, ranges[i].offset);
    out += ",\"length\":";
    append_json_number(out, ranges[i].length);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace vdiskd::api
