#pragma once
// The change-tracking state of a disk as the platform reports it.

#include <string>

namespace vdiskd::vdisk {

struct RctInfo {
  bool enabled = false;
  bool newer_changes = false;
  std::string most_recent_id;
  friend bool operator==(const RctInfo&, const RctInfo&) = default;
};

}  // namespace vdiskd::vdisk
