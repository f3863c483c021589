#include "web/request_text.h"

#include "log/logger.h"
#include "web/request_format.h"

namespace vdiskd::web {

std::string describe_request(const Request& request) {
  std::string out = log::paint(to_string(request.method), log::Style::green);
  out += ' ';
  out += log::paint(request.target, log::Style::blue);
  if (auto format = request_format(request); format && !format->is_any()) {
    out += ' ';
    out += log::paint(format->text(), log::Style::yellow);
  }
  return out;
}

}  // namespace vdiskd::web
