#pragma once
// The `auth_key` attach step: the key every request must carry, or no service at all.

#include "config/settings.h"
#include "web/app_state.h"

namespace vdiskd::web {

// Stores the configured key in the application state as AuthKey. Absent or not a string: a fatal
// stop with "auth_key is a required config option: " and the error's debug form, before the
// service ever listens; it never reports a failure to its caller.
void attach_auth_key(AppState& state, const config::Settings& settings);

}  // namespace vdiskd::web
