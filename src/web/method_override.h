#pragma once
// The method an HTML form asks for with its `_method` field.

#include <optional>
#include <string_view>

#include "web/request.h"

namespace vdiskd::web {

// For a form POST whose look-ahead holds at least 11 bytes ("_method=get"): the method named
// by the first `_method` item among its first 14 bytes ("_method=delete"), if any. The bytes
// are only looked at, never consumed.
std::optional<Method> form_method_override(const Request& request, std::string_view peeked);

}  // namespace vdiskd::web
