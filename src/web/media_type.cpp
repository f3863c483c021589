/*
 * Parses media types and compares them. The text is first cut at semicolons outside quotes; the
 * first piece gives type and subtype, the others one parameter each, and one malformed piece
 * refuses the whole text. Letter case is kept as sent, so the comparisons ignore it instead.
 */
#include "web/media_type.h"

#include "web/http.h"

namespace vdiskd::web {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 7230 tchar, so that "*" is a token too.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return extra.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

bool part_agrees(std::string_view a, std::string_view b) {
  return a == "*" || b == "*" || iequals(a, b);
}

// Splits at `sep` outside double quotes.
std::vector<std::string_view> split_outside_quotes(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool in_quotes = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skips the escaped character, so that a \" inside a quoted value does not end the quotes.
    if (in_quotes && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes && s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so the result has at least one element and the caller
  // may take front().
  out.push_back(s.substr(start));
  return out;
}

std::optional<std::string> param_value(std::string_view v) {
  // The size check stops a lone quote from counting as both ends; it then fails as a token. Quoted
  // values may be empty, bare ones may not.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // The bound keeps an escape from reaching the closing quote: in "a\" the backslash is at 2
      // of 4 characters, so it stays as a plain character.
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  if (!is_token(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string MediaType::text() const {
  std::string out = type + "/" + subtype;
  for (const auto& p : params) out += "; " + p.name + "=" + p.value;
  return out;
}

const MediaTypeParam* MediaType::param(std::string_view name) const {
  for (const auto& p : params)
    if (iequals(p.name, name)) return &p;
  return nullptr;
}

std::optional<MediaType> parse_media_type(std::string_view text) {
  auto parts = split_outside_quotes(text, ';');
  std::string_view essence = trim(parts.front());
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MediaType mt;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  // Blanks are trimmed around the pair but not around the slash, so "text /html" is refused, as is
  // "text/" with its empty subtype.
  if (!is_token(type) || !is_token(subtype)) return std::nullopt;
  mt.type = type;
  mt.subtype = subtype;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view item = trim(parts[i]);
    if (item.empty()) continue;  // "text/html;" is common enough to accept
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(item.substr(0, eq));
    if (!is_token(name)) return std::nullopt;
    auto value = param_value(trim(item.substr(eq + 1)));
    if (!value) return std::nullopt;
    mt.params.push_back({std::string(name), std::move(*value)});
  }
  return mt;
}

bool agrees(const MediaType& a, const MediaType& b) {
  return part_agrees(a.type, b.type) && part_agrees(a.subtype, b.subtype);
}

bool same_type(const MediaType& a, const MediaType& b) {
  return iequals(a.type, b.type) && iequals(a.subtype, b.subtype);
}

}  // namespace vdiskd::web
