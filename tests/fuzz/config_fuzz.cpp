// libFuzzer target for the configuration loader: the configuration file and the override
// variables, read the way start-up reads them. The input is the file's text, then optionally a
// line "%%" and one NAME=VALUE line per override, each set as VDISKD_NAME.

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.h"
#include "config/loader.h"
#include "config/settings.h"
#include "log/logger.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

constexpr std::string_view separator = "\n%%\n";
constexpr std::size_t override_limit = 8;

// Every VDISKD_* variable, in any letter case, so that no run sees the last one's overrides.
void clear_overrides() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper.starts_with("VDISKD_")) names.push_back(name);
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

void set_overrides(std::string_view lines) {
  std::size_t set = 0;
  while (!lines.empty() && set < override_limit) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name = "VDISKD_" + std::string(line.substr(0, eq));
    const std::string value(line.substr(eq + 1));
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    if (::setenv(name.c_str(), value.c_str(), 1) == 0) ++set;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static vdiskd::testing::TempDir dir;
  std::filesystem::current_path(dir.path());
  // Errors are printed as start-up prints them, so that their text is built from hostile values too.
  vdiskd::log::init_logger(vdiskd::config::LogLevel::debug);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find(separator);
  const std::string_view file = input.substr(0, split);

  clear_overrides();
  // The variables the logger reads stay fixed: colours would only change the escapes.
  ::setenv("VDISKD_CLI_COLORS", "off", 1);
  if (split != std::string_view::npos) set_overrides(input.substr(split + separator.size()));
  {
    std::ofstream out(vdiskd::config::config_file_name.data(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }

  auto settings = vdiskd::config::load_settings();
  if (!settings) {
    (void)vdiskd::config::debug_form(settings.error());
    vdiskd::config::print_config_error(settings.error());
  }
  return 0;
}
