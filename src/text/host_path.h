#pragma once
// Paths as the host holds them. The service's text is UTF-8; Windows holds paths as UTF-16, and
// std::filesystem::path built from a narrow string there takes each byte for one character of
// the ANSI code page, so that C:\images\Müller.vhdx would name another file. Every path the
// service opens (disks, parents, the tracking record, the TLS files, the configuration) is made
// from its text here, and handed to the system through system_path().

#include <filesystem>
#include <string>
#include <string_view>

namespace vdiskd::text {

// The path named by UTF-8 text (valid), decoded as UTF-8 on every host.
std::filesystem::path host_path(std::string_view utf8);

// The path's text, in UTF-8.
std::string path_text(const std::filesystem::path& path);

// The path as a system call is to be given it. On Windows a path of 248 units or more (a folder
// may be no longer, a file no longer than 259) goes in its \\?\ form, absolute and with
// backslashes, which the file functions take up to 32767 units long; elsewhere, and for shorter
// paths, the path as it is.
std::filesystem::path system_path(const std::filesystem::path& path);

// How Windows reads the text of a path, whatever host reads it here (the VirtDisk backend
// judges its paths by Windows' rules on every host it is tested on):
// - local: absolute on a local volume: C:\x or C:/x, \\?\C:\x, \??\C:\x, \\?\Volume{...}\x;
// - unc: on a server's share: \\server\share\x (either separator), \\?\UNC\server\share\x;
// - device: any other name in a device namespace (\\.\..., \\?\GLOBALROOT\...);
// - relative: taken from the process's current folder or drive (x, C:x, \x).
enum class WindowsPathForm { relative, local, unc, device };
WindowsPathForm windows_path_form(std::string_view text);

// For a path of the unc form, the share it names as \\server\share (with backslashes; a
// \\?\UNC\server\share path names the same); empty for any other form or a UNC path that names
// no share.
std::string unc_share(std::string_view text);

}  // namespace vdiskd::text
