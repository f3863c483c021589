#pragma once
// The items of a request's query, exactly as sent: split at "&", the key up to the first "=",
// the value after it; nothing is percent-decoded.

#include <string_view>
#include <vector>

namespace vdiskd::api {

struct QueryItem {
  std::string_view key;
  std::string_view value;  // empty for an item without "="
};

std::vector<QueryItem> query_items(std::string_view query);

}  // namespace vdiskd::api
