/*
 * Splits a query into views of the caller's text, which must outlive the items.
 */
#include "api/query_items.h"

namespace vdiskd::api {

std::vector<QueryItem> query_items(std::string_view query) {
  std::vector<QueryItem> items;
  // With <=, the text after a last "&" counts too: "a=1&" gives a=1 and an empty item, and an
  // empty query gives one empty item.
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(start, end - start);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      items.push_back({item, {}});
    else
      items.push_back({item.substr(0, eq), item.substr(eq + 1)});
    start = end + 1;
  }
  return items;
}

}  // namespace vdiskd::api
