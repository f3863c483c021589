#include "web/host_memory.h"

#include <malloc.h>

namespace vdiskd::web {

void return_free_memory() { (void)_heapmin(); }

}  // namespace vdiskd::web
