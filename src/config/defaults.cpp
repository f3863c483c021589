#include "config/defaults.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <thread>
#endif

#include "config/secret_key.h"

namespace vdiskd::config {
namespace {

struct EnvironmentDefaults {
  std::string_view address;
  LogLevel log;
};

constexpr EnvironmentDefaults per_environment[] = {
    {"localhost", LogLevel::normal},  // development
    {"0.0.0.0", LogLevel::normal},    // staging
    {"0.0.0.0", LogLevel::critical},  // production
};

}  // namespace

std::uint16_t default_workers() {
  // An unknown count reads as 0, which would leave no thread to serve.
#ifdef _WIN32
  // Every processor group: the standard library counts only the group this thread runs in.
  unsigned processors = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
#else
  unsigned processors = std::thread::hardware_concurrency();
#endif
  if (processors == 0) processors = 1;
  return static_cast<std::uint16_t>(2u * processors);
}

std::expected<Settings, ConfigError> default_settings(Environment environment) {
  const auto& row = per_environment[static_cast<std::size_t>(environment)];
  auto key = generate_secret_key();
  if (!key) return std::unexpected(Io{"the random generator failed", "secret_key"});
  Settings settings;
  settings.environment = environment;
  settings.address = std::string(row.address);
  settings.port = 8000;
  settings.workers = default_workers();
  settings.keep_alive = 5;
  settings.log = row.log;
  settings.secret_key = *key;
  settings.secret_key_provided = false;
  return settings;
}

}  // namespace vdiskd::config
