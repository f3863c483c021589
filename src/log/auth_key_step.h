#pragma once
// The `auth_key` attach step: the key every request must carry, or no service at all.

#include <string>

#include "config/settings.h"

namespace vdiskd::log {

// The configured key's text. Absent or not a string: a fatal stop with
// "auth_key is a required config option: " and the error's debug form; it never returns an error.
std::string auth_key_or_stop(const config::Settings& settings);

}  // namespace vdiskd::log
