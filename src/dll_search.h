#pragma once
// Where the program's DLLs may come from, narrowed before anything loads one.

namespace vdiskd {

// From now on DLLs load from the system folder only, never from the executable's folder or the
// current one (Windows, SetDefaultDllDirectories); a host without DLL search has nothing to narrow.
void restrict_dll_search();

}  // namespace vdiskd
