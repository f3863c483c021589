#pragma once
// The processors this process may run on (its affinity), one file per host system
// (linux_processors.cpp, windows_processors.cpp): the fingerprint scan runs no more threads.

namespace vdiskd::platform::portable {

// 1 when the host cannot tell.
unsigned usable_processors();

}  // namespace vdiskd::platform::portable
