#include "web/intake.h"

#include <optional>

#include "web/answers.h"
#include "text/utf8.h"
#include "text/debug_quoted.h"

namespace vdiskd::web {

namespace {

// The connection layer has already refused every byte that may not stand in a target; what is
// left for an origin URI is that it carries no fragment. A "%" without two hex digits is not
// refused: the path parameter keeps such a "%" as it stands.
std::optional<std::string> origin_error(std::string_view target) {
  if (auto hash = target.find('#'); hash != std::string_view::npos)
    return "a fragment at byte " + std::to_string(hash);
  return std::nullopt;
}

}  // namespace

std::expected<Request, std::string> intake(RequestHead& head) {
  if (head.target.empty() || head.target.front() != '/')
    return std::unexpected("target " + text::debug_quoted(head.target) + " is not in absolute-path form");
  auto method = parse_method(head.method);
  if (!method) return std::unexpected("unsupported method " + text::debug_quoted(head.method));
  if (auto error = origin_error(head.target))
    return std::unexpected("target " + text::debug_quoted(head.target) + " is not a valid origin URI: " + *error);

  Request request;
  request.method = *method;
  request.target = std::move(head.target);
  request.version = head.version;
  request.headers = std::move(head.headers);
  for (Header& header : request.headers)
    if (!text::is_valid_utf8(header.value)) header.value = text::replace_invalid_utf8(header.value);
  return request;
}

}  // namespace vdiskd::web
