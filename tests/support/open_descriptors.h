#pragma once
// How many file descriptors the test process holds: compared before and after, it shows a file,
// device or connection left open.

#include <cstddef>
#include <filesystem>

namespace vdiskd::testing {

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace vdiskd::testing
