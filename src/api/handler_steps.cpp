/*
 * Takes a disk request from authentication to an open disk, each step giving its value or the
 * outcome that ends the request. guarded_disk_path comes first and yields the path open_disk
 * needs. The endings differ: a refused guard fails with the guard's status, an undecodable path
 * forwards the request, and a missing disk is a successful outcome carrying the not-found answer.
 * Other failures to open go to standard error and end in 500.
 */
#include "api/handler_steps.h"

#include <cstdio>

#include "vdisk/path_parameter.h"
#include "vdisk/platform_ref.h"
#include "web/answers.h"
#include "web/auth_guard.h"
#include "text/debug_quoted.h"

namespace vdiskd::api {

platform::VirtDiskApi* platform_of(const web::Request& request) {
  // Null when the request has no state and also when the state holds no PlatformRef; open_disk
  // answers both with 500.
  const vdisk::PlatformRef* ref = request.state ? request.state->get<vdisk::PlatformRef>() : nullptr;
  return ref ? ref->api : nullptr;
}

std::optional<std::string> path_segment(const web::Request& request, std::size_t index, std::string_view name) {
  std::vector<std::string_view> segments = request.segments();
  // An index past the last segment gives an empty text, decoded like any other.
  std::string_view raw = index < segments.size() ? segments[index] : std::string_view{};
  auto decoded = vdisk::decode_path_parameter(raw);
  if (!decoded) web::warn_unconvertible(name, text::debug_quoted(raw));
  return decoded;
}

std::expected<std::string, web::RouteOutcome> guarded_disk_path(const web::Request& request) {
  // The guard runs before decoding, so a request it refuses causes no parameter warning.
  if (auto guard = web::AuthKeyGuard::from_request(request); !guard)
    return std::unexpected(web::RouteOutcome::failure(guard.error()));
  auto path = path_segment(request, 1, "path");
  if (!path) return std::unexpected(web::RouteOutcome::forward());
  return std::move(*path);
}

std::expected<vdisk::VirtualDisk, web::RouteOutcome> open_disk(const web::Request& request, std::string_view route,
                                                              const std::string& path, bool read_only) {
  platform::VirtDiskApi* api = platform_of(request);
  if (!api) return std::unexpected(unexpected_failure(route, "no virtual disk platform"));
  auto disk = vdisk::open_vdisk(*api, path, read_only);
  if (!disk) return std::unexpected(open_failed(route, disk.error()));
  return std::move(*disk);
}

web::RouteOutcome open_failed(std::string_view route, const vdisk::OpenFailure& failure) {
  if (const auto* missing = std::get_if<vdisk::NotFoundText>(&failure))
    return web::RouteOutcome::success(web::not_found(missing->text));
  // std::get throws for any other alternative, so a new kind of OpenFailure needs a branch before
  // this line.
  return unexpected_failure(route, vdisk::to_text(std::get<vdisk::VirtualDiskError>(failure)));
}

web::RouteOutcome unexpected_failure(std::string_view route, std::string_view what) {
  // One write, so reports of concurrent requests do not interleave.
  std::string report = "Unexpected failure in " + std::string(route) + ": " + std::string(what) + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return web::RouteOutcome::failure(web::HttpStatus{500});
}

}  // namespace vdiskd::api
