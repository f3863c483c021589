#pragma once
// A test's own view of the process: its working directory and the VDISKD_* variables, put back
// as they were when the test ends.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vdiskd::testing {

class ConfigEnv {
 public:
  explicit ConfigEnv(const std::filesystem::path& cwd) : old_cwd_(std::filesystem::current_path()) {
    saved_ = take_all();
    std::filesystem::current_path(cwd);
  }
  ConfigEnv(const ConfigEnv&) = delete;
  ConfigEnv& operator=(const ConfigEnv&) = delete;
  ~ConfigEnv() {
    take_all();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
  }

  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void chdir(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }

 private:
  // Removes every variable whose name starts with VDISKD_ in any letter case.
  static std::vector<std::pair<std::string, std::string>> take_all() {
    std::vector<std::pair<std::string, std::string>> taken;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      std::string upper = name;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (upper.starts_with("VDISKD_")) taken.emplace_back(name, entry.substr(eq + 1));
    }
    for (const auto& [name, value] : taken) ::unsetenv(name.c_str());
    return taken;
  }

  std::filesystem::path old_cwd_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace vdiskd::testing
