/*
 * Answers the two change-tracking routes. Neither handler touches the disk itself: each returns a
 * DiskCall, a function to be run with the disk, and set_rct_info asks for read-write access along
 * with it. The query is read before that, so a bad `enabled` value is logged and the request
 * forwarded without a disk call. Errors from the disk are passed on unchanged.
 */
#include "api/rct.h"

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
// The match is exact and case-sensitive: "True" or "1" converts to nothing.
constexpr BoolWord bool_words[] = {{"true", true}, {"on", true}, {"false", false}, {"off", false}};

std::optional<bool> to_bool(std::string_view value) {
  for (const BoolWord& w : bool_words)
    if (w.word == value) return w.value;
  return std::nullopt;
}

DiskAnswer answer_state(vdisk::Disk& disk) {
  auto state = disk.tracking_state();
  if (!state) return std::unexpected(state.error());
  return web::json(to_json(*state));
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
    // The walk ends here with what it has so far: `enabled=on&x=a=b&enabled=off` gives true.
    if (item.value.find('=') != std::string_view::npos) break;
    if (item.key != "enabled") continue;
    std::optional<bool> value = to_bool(item.value);
    if (!value) return EnabledRefused{std::string(item.value)};
    enabled = *value;
  }
  return enabled;
}

std::expected<DiskCall, web::RouteOutcome> get_rct_info(const ServiceContext&, const std::string&, web::Request&,
                                                        web::Body&) {
  return DiskCall{answer_state};
}

std::expected<DiskCall, web::RouteOutcome> set_rct_info(const ServiceContext&, const std::string&,
                                                        web::Request& request, web::Body&) {
  auto enabled = enabled_parameter(request.query());
  if (const auto* refused = std::get_if<EnabledRefused>(&enabled)) {
    web::warn_unconvertible("enabled", text::debug_quoted(refused->value));
    return std::unexpected(web::RouteOutcome::forward());
  }
  // The flag is captured by value because the lambda runs after this function has returned and
  // `enabled` is gone.
  auto switch_state = [on = std::get<bool>(enabled)](vdisk::Disk& disk) -> DiskAnswer {
    auto switched = disk.set_tracking(on);
    if (!switched) return std::unexpected(switched.error());
    return web::RouteOutcome::success(web::Response{web::HttpStatus{200}, {}, {}});
  };
  return DiskCall{switch_state, vdisk::Access::read_write};
}

}  // namespace vdiskd::api
