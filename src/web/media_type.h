#pragma once
// A media type as routes declare it and requests send it in Content-Type and Accept.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdiskd::web {

struct MediaTypeParam {
  std::string name;
  std::string value;
};

struct MediaType {
  std::string type;
  std::string subtype;
  std::vector<MediaTypeParam> params;  // in the order given

  // "type/subtype" followed by "; name=value" for each parameter.
  std::string text() const;
  // Both parts are "*": the format that matches everything.
  bool is_any() const { return type == "*" && subtype == "*"; }
  // Neither part is "*".
  bool fully_specified() const { return type != "*" && subtype != "*"; }
  // How many of type and subtype are not "*" (0, 1 or 2).
  int specificity() const { return (type != "*") + (subtype != "*"); }
  const MediaTypeParam* param(std::string_view name) const;
};

// "type/subtype *( ; name=value )", blanks around the separators allowed, quoted values
// unquoted. nullopt for anything else.
std::optional<MediaType> parse_media_type(std::string_view text);

// Types agree and subtypes agree; "*" on either side agrees with anything; letter case and
// parameters play no part.
bool agrees(const MediaType& a, const MediaType& b);

// The same type and subtype, letter case ignored.
bool same_type(const MediaType& a, const MediaType& b);

}  // namespace vdiskd::web
