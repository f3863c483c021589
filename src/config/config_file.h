#pragma once
// Finding the configuration file and reading it as UTF-8 text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vdiskd::config {

// The nearest file of that name from the working directory up to the root.
std::optional<std::filesystem::path> find_config_file(std::string_view file_name);

// The whole file, or nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace vdiskd::config
