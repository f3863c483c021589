#include <windows.h>

#include "dll_search.h"

namespace vdiskd {

void restrict_dll_search() { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace vdiskd
