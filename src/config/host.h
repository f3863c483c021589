#pragma once
// What the configuration asks of the host system, one file per system (posix_host.cpp,
// windows_host.cpp): the resolver, the processor count, a file opened by its name.

#include <cstdio>
#include <filesystem>
#include <string>

namespace vdiskd::config::host {

// Whether the system resolver accepts a text as a host name or IP address; `name` has no NUL.
bool resolves(const std::string& name);

// Every processor of the machine (on Windows, of every processor group: the standard library
// counts only the group the calling thread runs in); 0 when unknown.
unsigned processor_count();

// The file opened for reading in binary mode, or null with errno set. On Windows by its wide
// name: the narrow fopen would read it in the ANSI code page.
std::FILE* open_for_reading(const std::filesystem::path& path);

}  // namespace vdiskd::config::host
