/*
 * Builds the router's entries from a fixed table and checks the shared key for each of them. Each
 * row becomes a handler, which passes the row's plan to run_disk_route, and a guard, which answers
 * 401 unless AuthKeyGuard accepts the request. The guard reads the key from the service context at
 * each request, so the key must be in place there before requests are served.
 */
#include "api/route_table.h"

#include <openssl/crypto.h>

#include <utility>

#include "api/changes.h"
#include "api/content.h"
#include "api/disk_info.h"
#include "api/disk_steps.h"
#include "api/rct.h"
#include "log/launch_block.h"

namespace vdiskd::api {

namespace {

using web::Method;
constexpr std::string_view json_format = "application/json";

// The views point at string literals, so copies of them in the route entries stay valid for the
// whole run.
struct Row {
  std::string_view name;
  Method method;
  std::string_view pattern;
  std::optional<std::string_view> format;
  DiskRoute plan;
};

// No route sets a rank: the router gives each the default rank of its pattern.
constexpr Row rows[] = {
    {"get_disk_info", Method::Get, "/vdisk/<path>/info", json_format, get_disk_info},
    {"get_rct_info", Method::Get, "/vdisk/<path>/rct", json_format, get_rct_info},
    {"set_rct_info", Method::Put, "/vdisk/<path>/rct?<enabled>", std::nullopt, set_rct_info},
    {"query_disk_changes", Method::Get, "/vdisk/<path>/rct/<rct_id>/changes", json_format, query_disk_changes},
    {"get_disk_content", Method::Get, "/vdisk/<path>/content?<ranges>", std::nullopt, get_disk_content},
    {"get_disk_content_post", Method::Post, "/vdisk/<path>/content", json_format, get_disk_content_post},
};

}  // namespace

std::vector<web::RouteEntry> route_table(const ServiceContext& service) {
  std::vector<web::RouteEntry> routes;
  for (const Row& row : rows) {
    auto handler = [&service, name = row.name, plan = row.plan](web::Request& request, web::Body& body) {
      return run_disk_route(service, name, plan, request, body);
    };
    // The guard reports only success or a status; the AuthKeyGuard itself is dropped, as it holds
    // nothing a handler could use.
    auto guard = [&service](const web::Request& request) -> std::expected<void, web::HttpStatus> {
      auto guard = AuthKeyGuard::from_request(request, service.auth_key);
      if (!guard) return std::unexpected(guard.error());
      return {};
    };
    routes.push_back({row.name, row.method, row.pattern, row.format, handler, std::nullopt, guard});
  }
  return routes;
}

namespace {
constexpr web::HttpStatus unauthorized{401};
}  // namespace

std::string attach_auth_key(const config::Settings& settings) {
  auto key = settings.get_string("auth_key");
  if (!key) log::fatal_stop("auth_key is a required config option: " + config::debug_form(key.error()));
  return std::move(*key);
}

std::expected<AuthKeyGuard, web::HttpStatus> AuthKeyGuard::from_request(const web::Request& request,
                                                                       std::string_view key) {
  const web::Header* presented = request.header("auth_key");
  if (!presented) return std::unexpected(unauthorized);
  // Sizes are compared first because CRYPTO_memcmp reads value.size() bytes from both buffers; a
  // shorter key would be read past its end.
  const std::string& value = presented->value;
  // The length is not secret enough to hide; the bytes are, so their comparison takes the same
  // time wherever they first differ.
  if (value.size() != key.size() || CRYPTO_memcmp(value.data(), key.data(), value.size()) != 0)
    return std::unexpected(unauthorized);
  return AuthKeyGuard{};
}

}  // namespace vdiskd::api
