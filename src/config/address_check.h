#pragma once
// Whether the system resolver accepts a text as a host name or IP address.

#include <string_view>

namespace vdiskd::config {

bool resolves(std::string_view host);

}  // namespace vdiskd::config
