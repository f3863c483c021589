#include "log/auth_key_step.h"

#include <utility>

#include "log/fatal.h"

namespace vdiskd::log {

std::string auth_key_or_stop(const config::Settings& settings) {
  auto key = settings.get_string("auth_key");
  if (!key) fatal_stop("auth_key is a required config option: " + config::debug_form(key.error()));
  return std::move(*key);
}

}  // namespace vdiskd::log
