#pragma once
// The entry of an Accept header that a request prefers.

#include <optional>
#include <string_view>

#include "web/http.h"
#include "web/media_type.h"

namespace vdiskd::web {

struct AcceptEntry {
  MediaType media;              // without its q parameter
  std::optional<double> weight;  // the q parameter, when given
};

// Entries in order; entries that are not media types (or carry a q that is not a number in
// 0..1) are left out.
std::vector<AcceptEntry> parse_accept(std::string_view value);

// The preferred entry of all Accept lines of a request taken as one list; nullopt without an
// Accept header. An Accept header with no usable entry counts as "*/*".
std::optional<MediaType> preferred_accept(const Headers& headers);

}  // namespace vdiskd::web
