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

std::vector<std::string_view> Request::segments() const {
  std::vector<std::string_view> out;
  std::string_view p = path();
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace vdiskd::web
