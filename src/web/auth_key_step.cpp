/*
 * Copies the configured key into the application state; it must run before the freeze, after which
 * add refuses new values.
 */
#include "web/auth_key_step.h"

#include <utility>

#include "log/fatal.h"

namespace vdiskd::web {

void attach_auth_key(AppState& state, const config::Settings& settings) {
  auto key = settings.get_string("auth_key");
  if (!key) log::fatal_stop("auth_key is a required config option: " + config::debug_form(key.error()));
  state.add(AuthKey{std::move(*key)});
}

}  // namespace vdiskd::web
