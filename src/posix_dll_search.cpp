#include "dll_search.h"

namespace vdiskd {

// The dynamic loader takes its libraries from the system's own paths: nothing to narrow.
void restrict_dll_search() {}

}  // namespace vdiskd
