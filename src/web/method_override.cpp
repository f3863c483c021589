/*
 * Finds the method a form POST asks for by slicing the look-ahead bytes in place, without copying
 * them. Each check that fails gives nullopt, which means no override.
 */
#include "web/method_override.h"

#include "web/media_type.h"
#include "text/utf8.h"

namespace vdiskd::web {

namespace {
constexpr std::size_t shortest_override = 11;  // "_method=get"
constexpr std::size_t longest_override = 14;   // "_method=delete"
}  // namespace

std::optional<Method> form_method_override(const Request& request, std::string_view peeked) {
  if (request.method != Method::Post || peeked.size() < shortest_override) return std::nullopt;
  const Header* content_type = request.header("Content-Type");
  if (!content_type) return std::nullopt;
  auto media = parse_media_type(content_type->value);
  if (!media || !same_type(*media, MediaType{"application", "x-www-form-urlencoded", {}}))
    return std::nullopt;
  // The cut can fall inside an item: "a=1&_method=put" shrinks to "a=1&_method=pu", which names no
  // method.
  std::string_view form = peeked.substr(0, longest_override);
  if (!text::is_valid_utf8(form)) return std::nullopt;
  while (!form.empty()) {
    auto amp = form.find('&');
    std::string_view item = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    if (key != "_method") continue;
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // The first _method item decides, even when its value is empty or unknown; later ones are not
    // tried.
    return parse_method(value, /*ignore_case=*/true);
  }
  return std::nullopt;
}

}  // namespace vdiskd::web
