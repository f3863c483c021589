#include "api/disk_steps.h"

#include <cstdio>

#include "text/debug_quoted.h"
#include "vdisk/path_parameter.h"
#include "web/router.h"

namespace vdiskd::api {

namespace {

using Kind = vdisk::DiskErrorKind;

// The one mapping of disk failures to answers: a kind of failure at a step that has an answer of
// its own, a text/plain answer of that status with the text and the subject. Every other failure
// is unexpected: reported on standard error and answered with the 500 page.
struct OwnAnswer {
  DiskStep step;
  Kind kind;
  web::HttpStatus status;
  std::string_view text;  // followed by the subject
};
constexpr OwnAnswer own_answers[] = {
    {DiskStep::open, Kind::not_found, web::HttpStatus{404}, "Bad vdisk path: "},
    {DiskStep::changes, Kind::unknown_change_id, web::HttpStatus{404}, "RCT ID not found: "},
};

// What the report of an unexpected failure adds for its kind, for the administrator who reads it.
struct ReportNote {
  Kind kind;
  std::string_view note;
};
constexpr ReportNote report_notes[] = {
    {Kind::in_use,
     " (the disk is in use, as the disk of a running virtual machine is: make a checkpoint of the VM and "
     "read the disk it leaves read-only, the parent of the checkpoint's new differencing disk)"},
    {Kind::tracking_locked,
     " (another process holds the disk's change-tracking lock and did not let it go within the 3 seconds a "
     "request waits for it)"},
};

// The not_found answer kind with the status of its row: text/plain, the text as body.
web::Response text_answer(web::HttpStatus status, std::string text) {
  web::Response response = web::not_found(std::move(text));
  response.status = status;
  return response;
}

web::RouteOutcome unexpected_failure(std::string_view route, std::string_view what) {
  // One write, so reports of concurrent requests do not interleave.
  std::string report = "Unexpected failure in " + std::string(route) + ": " + std::string(what) + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return web::RouteOutcome::failure(web::HttpStatus{500});
}

// The disk at `path`, opened through the service's backend; or the outcome that ends the request.
std::expected<std::unique_ptr<vdisk::Disk>, web::RouteOutcome> open_disk(const ServiceContext& service,
                                                                         std::string_view route,
                                                                         const std::string& path,
                                                                         vdisk::Access access) {
  // The platform reads a path up to its first NUL, so this one would open a shorter path than
  // it names; no file has a NUL in its name.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(disk_failure(route, DiskStep::open, vdisk::DiskError{Kind::not_found}, path));
  auto disk = service.disks.open(path, access);
  if (!disk) return std::unexpected(disk_failure(route, DiskStep::open, disk.error(), path));
  return std::move(*disk);
}

}  // namespace

std::optional<std::string> path_segment(const web::Request& request, std::string_view name) {
  const std::string_view raw = request.param(name).value_or(std::string_view{});
  auto decoded = vdisk::decode_path_parameter(raw);
  if (!decoded) web::warn_unconvertible(name, text::debug_quoted(raw));
  return decoded;
}

web::RouteOutcome disk_failure(std::string_view route, DiskStep step, const vdisk::DiskError& error,
                               std::string_view subject) {
  for (const OwnAnswer& own : own_answers)
    if (own.step == step && own.kind == error.kind)
      return web::RouteOutcome::success(text_answer(own.status, std::string(own.text) + std::string(subject)));
  std::string what = vdisk::to_text(error);
  for (const ReportNote& note : report_notes)
    if (note.kind == error.kind) what += note.note;
  return unexpected_failure(route, what);
}

DiskCall::DiskCall(Run run, vdisk::Access access, DiskStep step, std::string subject)
    : run(std::move(run)), access(access), step(step), subject(std::move(subject)) {}

web::RouteOutcome run_disk_route(const ServiceContext& service, std::string_view route, DiskRoute plan,
                                 web::Request& request, web::Body& body) {
  auto path = path_segment(request, "path");
  if (!path) return web::RouteOutcome::forward();
  auto call = plan(service, *path, request, body);
  if (!call) return std::move(call.error());
  auto opened = open_disk(service, route, *path, call->access);
  if (!opened) return std::move(opened.error());
  std::unique_ptr<vdisk::Disk> disk = std::move(*opened);
  DiskAnswer answer = call->run(*disk);
  disk.reset();
  if (!answer) return disk_failure(route, call->step, answer.error(), call->subject);
  return std::move(*answer);
}

}  // namespace vdiskd::api
