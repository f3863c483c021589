#pragma once
// The route table as mounted: each route's effective rank, grouping by method in rank order,
// and matching of a request's path shape and format.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/media_type.h"
#include "web/request.h"
#include "web/route.h"

namespace vdiskd::web {

struct MountedRoute {
  const RouteEntry* entry = nullptr;
  int rank = 0;  // the route's own rank, or the default rank of its pattern
  std::vector<std::string_view> segments;  // the pattern's path, split at "/"
  std::optional<MediaType> format;         // the declared format, parsed
};

// The request's segments under the route's dynamic segments, by name (the name without "<>").
std::vector<std::pair<std::string_view, std::string_view>> bind_params(const MountedRoute& route,
                                                                       const Request& request);

// The default rank of a pattern: -6 .. -1 by its static/dynamic path segments and query items.
int default_rank(std::string_view pattern);

// "GET /vdisk/<path>/info application/json (get_disk_info)", styled for the console.
std::string describe_route(const MountedRoute& route);

class Router {
 public:
  // Mounts the routes under "/" in table order.
  explicit Router(std::span<const RouteEntry> routes);

  // In table order, as mounted (for the mount listing).
  const std::vector<MountedRoute>& mounted() const { return mounted_; }

  // The candidates for a request, in the order they are tried (ascending rank).
  std::vector<const MountedRoute*> candidates(const Request& request) const;

 private:
  std::vector<MountedRoute> mounted_;
  // Per method, indexes into mounted_ in ascending rank (table order among equal ranks).
  std::array<std::vector<std::size_t>, 9> by_method_;
};

}  // namespace vdiskd::web
