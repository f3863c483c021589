#include "api/rct.h"

#include "api/disk_steps.h"
#include "api/json_text.h"
#include "web/http.h"
#include "web/router.h"
#include "text/debug_quoted.h"

namespace vdiskd::api {

namespace {

struct BoolWord {
  std::string_view word;
  bool value;
};
constexpr BoolWord bool_words[] = {{"true", true}, {"on", true}, {"false", false}, {"off", false}};

std::optional<bool> to_bool(std::string_view value) {
  for (const BoolWord& w : bool_words)
    if (w.word == value) return w.value;
  return std::nullopt;
}

// Each released when it returns, before the answer is made.
std::expected<vdisk::RctInfo, vdisk::DiskError> read_state(std::unique_ptr<vdisk::Disk> disk) {
  return disk->tracking_state();
}

std::expected<void, vdisk::DiskError> switch_state(std::unique_ptr<vdisk::Disk> disk, bool enabled) {
  return disk->set_tracking(enabled);
}

}  // namespace

std::string to_json(const vdisk::RctInfo& info) {
  std::string out = "{\"enabled\":";
  out += info.enabled ? "true" : "false";
  out += ",\"newer_changes\":";
  out += info.newer_changes ? "true" : "false";
  out += ",\"most_recent_id\":";
  append_json_string(out, info.most_recent_id);
  out += '}';
  return out;
}

std::variant<bool, EnabledRefused> enabled_parameter(std::optional<std::string_view> query) {
  bool enabled = false;
  if (!query) return enabled;
  for (const web::QueryItem& item : web::query_items(*query)) {
    if (item.value.find('=') != std::string_view::npos) break;
    if (item.key != "enabled") continue;
    std::optional<bool> value = to_bool(item.value);
    if (!value) return EnabledRefused{std::string(item.value)};
    enabled = *value;
  }
  return enabled;
}

web::RouteOutcome get_rct_info(const ServiceContext& service, web::Request& request, web::Body&) {
  constexpr std::string_view route_name = "get_rct_info";
  auto path = path_segment(request, "path");
  if (!path) return web::RouteOutcome::forward();
  auto disk = open_disk(service, route_name, *path, vdisk::Access::read_only);
  if (!disk) return std::move(disk.error());
  auto state = read_state(std::move(*disk));
  if (!state) return disk_failure(route_name, DiskStep::other, state.error(), {});
  return web::json(to_json(*state));
}

web::RouteOutcome set_rct_info(const ServiceContext& service, web::Request& request, web::Body&) {
  constexpr std::string_view route_name = "set_rct_info";
  auto path = path_segment(request, "path");
  if (!path) return web::RouteOutcome::forward();
  auto enabled = enabled_parameter(request.query());
  if (const auto* refused = std::get_if<EnabledRefused>(&enabled)) {
    web::warn_unconvertible("enabled", text::debug_quoted(refused->value));
    return web::RouteOutcome::forward();
  }
  auto disk = open_disk(service, route_name, *path, vdisk::Access::read_write);
  if (!disk) return std::move(disk.error());
  auto switched = switch_state(std::move(*disk), std::get<bool>(enabled));
  if (!switched) return disk_failure(route_name, DiskStep::other, switched.error(), {});
  return web::RouteOutcome::success(web::Response{web::HttpStatus{200}, {}, {}});
}

}  // namespace vdiskd::api
