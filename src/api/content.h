#pragma once
// get_disk_content and get_disk_content_post: the bytes of chosen ranges of a disk, streamed
// as one body of announced length.

#include <cstdint>
#include <optional>

#include <string>

#include "vdisk/records.h"
#include "api/disk_steps.h"
#include "api/service.h"
#include "web/body.h"
#include "web/request.h"
#include "web/router.h"

namespace vdiskd::api {

inline constexpr std::size_t content_chunk_size = 16384;

// The sum of the lengths; nothing when it does not fit 64 bits.
std::optional<std::uint64_t> total_length(const vdisk::RangeList& ranges);

std::expected<DiskCall, web::RouteOutcome> get_disk_content(const ServiceContext& service, const std::string& path,
                                                 web::Request& request, web::Body& body);
std::expected<DiskCall, web::RouteOutcome> get_disk_content_post(const ServiceContext& service, const std::string& path,
                                                 web::Request& request, web::Body& body);

}  // namespace vdiskd::api
