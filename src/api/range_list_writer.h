#pragma once
// The JSON form of a range list as answers carry it.

#include <string>

#include "vdisk/virtual_disk_change_range.h"

namespace vdiskd::api {

// [{"offset":0,"length":2097152},...] with no whitespace; an empty list is [].
std::string write_range_list(const vdisk::RangeList& ranges);

}  // namespace vdiskd::api
