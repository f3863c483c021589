#include "web/intake.h"

#include <optional>

#include "web/answers.h"
#include "web/utf8.h"

namespace vdiskd::web {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The connection layer has already refused every byte that may not stand in a target; what is
// left to check for an origin URI is that it has no fragment and that every "%" escape is whole.
std::optional<std::string> origin_error(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '#') return "a request target cannot carry a fragment";
    if (target[i] == '%' && (i + 2 >= target.size() || !is_hex(target[i + 1]) || !is_hex(target[i + 2])))
      return "incomplete percent-encoding at byte " + std::to_string(i);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Request, std::string> intake(RequestHead& head, const AppState& state) {
  if (head.target.empty() || head.target.front() != '/')
    return std::unexpected("target " + web::quoted(head.target) + " is not in absolute-path form");
  auto method = parse_method(head.method);
  if (!method) return std::unexpected("unsupported method " + web::quoted(head.method));
  if (auto error = origin_error(head.target))
    return std::unexpected("target " + web::quoted(head.target) + " is not a valid origin URI: " + *error);

  Request request;
  request.method = *method;
  request.target = std::move(head.target);
  request.version = head.version;
  request.headers = std::move(head.headers);
  for (Header& header : request.headers)
    if (!is_valid_utf8(header.value)) header.value = replace_invalid_utf8(header.value);
  request.state = &state;
  return request;
}

}  // namespace vdiskd::web
