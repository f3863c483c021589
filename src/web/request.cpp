#include "web/request.h"

namespace vdiskd::web {

std::string_view Request::path() const {
  std::string_view t(target);
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t(target);
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<std::string_view> PathSegments::next() {
  while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
  if (rest_.empty()) return std::nullopt;
  std::string_view segment = rest_.substr(0, rest_.find('/'));
  rest_.remove_prefix(segment.size());
  return segment;
}

}  // namespace vdiskd::web
