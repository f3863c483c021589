#pragma once
// The whole content of a file, or the system's text for why it could not be read.

#include <expected>
#include <filesystem>
#include <string>

namespace vdiskd::config {

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

}  // namespace vdiskd::config
