#pragma once
// Memory the allocator keeps after it was freed, given back to the system: after a crowd of
// connections the intake held is gone, the service's size falls back to what it serves.
// linux_memory.cpp (glibc's malloc_trim) or windows_memory.cpp (the CRT heap's _heapmin).

namespace vdiskd::web {

void return_free_memory();

}  // namespace vdiskd::web
