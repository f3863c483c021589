#include "check_disk.h"

#include <cstdio>

namespace vdiskd {

// This build carries no disk check: it says so and fails, so no script takes it for a pass.
int check_disk(std::string_view) {
  std::fputs("vdiskd: --check-disk is not built in\n", stderr);
  return 1;
}

}  // namespace vdiskd
