#include <windows.h>

#include <bit>

#include "platform/portable/tracking/processors.h"

namespace vdiskd::platform::portable {

unsigned usable_processors() {
  DWORD_PTR process = 0, system = 0;
  return ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) ? static_cast<unsigned>(std::popcount(process))
                                                                            : 1u;
}

}  // namespace vdiskd::platform::portable
