#include <sched.h>

#include "platform/portable/tracking/processors.h"

namespace vdiskd::platform::portable {

unsigned usable_processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1u;
}

}  // namespace vdiskd::platform::portable
