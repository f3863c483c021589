#include "config/override_value.h"

#include <charconv>
#include <system_error>

#include "text/strings.h"

namespace vdiskd::config {
namespace {

constexpr std::string_view delimiters = ",[]{}";

// Arrays and tables nested deeper than this are refused, so no variable can exhaust the stack
// of the parser or of the code that walks its values.
constexpr std::size_t max_nesting = 128;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One leading '+' is allowed, as in most number syntaxes; from_chars itself takes only '-'.
std::optional<std::string_view> without_plus(std::string_view run) {
  if (run.starts_with('+')) {
    run.remove_prefix(1);
    if (run.starts_with('+') || run.starts_with('-')) return std::nullopt;
  }
  if (run.empty()) return std::nullopt;
  return run;
}

template <typename Number>
std::optional<Number> as_number(std::string_view run) {
  auto digits = without_plus(run);
  if (!digits) return std::nullopt;
  Number value{};
  auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  if (ec != std::errc{} || end != digits->data() + digits->size()) return std::nullopt;
  return value;
}

TomlValue classify(std::string_view run) {
  if (run == "true") return {true};
  if (run == "false") return {false};
  if (auto i = as_number<std::int64_t>(run)) return {*i};
  if (auto d = as_number<double>(run)) return {*d};
  return {std::string(run)};
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<TomlValue, std::string> parse_whole() {
    auto value = parse_value(true);
    if (!value) return value;
    if (pos_ != text_.size()) return fail("unexpected character '" + std::string(1, text_[pos_]) + "'");
    return value;
  }

 private:
  std::unexpected<std::string> fail(std::string what) const {
    return std::unexpected(what + " at position " + std::to_string(pos_));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }

  // An empty unquoted value only makes sense as the whole text (an empty variable).
  std::expected<TomlValue, std::string> parse_value(bool top_level) {
    skip_blanks();
    if (!at_end() && peek() == '"') return parse_quoted();
    if (!at_end() && (peek() == '[' || peek() == '{')) {
      if (depth_ == max_nesting) return fail("nesting deeper than " + std::to_string(max_nesting));
      ++depth_;
      auto nested = peek() == '[' ? parse_array() : parse_table();
      --depth_;
      return nested;
    }
    std::size_t start = pos_;
    while (!at_end() && delimiters.find(peek()) == std::string_view::npos) ++pos_;
    if (pos_ == start && !top_level) return fail("expected a value");
    return classify(text_.substr(start, pos_ - start));
  }

  std::expected<TomlValue, std::string> parse_quoted() {
    ++pos_;
    std::size_t close = text_.find('"', pos_);
    if (close == std::string_view::npos) return fail("missing closing '\"'");
    TomlValue value{std::string(text_.substr(pos_, close - pos_))};
    pos_ = close + 1;
    skip_blanks();
    return value;
  }

  std::expected<TomlValue, std::string> parse_array() {
    ++pos_;
    TomlArray items;
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      skip_blanks();
      return TomlValue{std::move(items)};
    }
    for (;;) {
      auto item = parse_value(false);
      if (!item) return item;
      items.push_back(std::move(*item));
      if (at_end()) return fail("missing closing ']'");
      char c = peek();
      ++pos_;
      if (c == ']') break;
      if (c != ',') {
        --pos_;
        return fail("expected ',' or ']'");
      }
    }
    skip_blanks();
    return TomlValue{std::move(items)};
  }

  std::expected<std::string, std::string> parse_key() {
    skip_blanks();
    std::size_t start = pos_;
    while (!at_end() && peek() != '=' && delimiters.find(peek()) == std::string_view::npos) ++pos_;
    std::string_view key = text_.substr(start, pos_ - start);
    key = text::trim_blanks(key);  // the blanks before it are skipped already
    if (key.empty()) return fail("expected a key");
    if (at_end() || peek() != '=') return fail("expected '='");
    ++pos_;
    return std::string(key);
  }

  std::expected<TomlValue, std::string> parse_table() {
    ++pos_;
    TomlTable entries;
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
      skip_blanks();
      return TomlValue{std::move(entries)};
    }
    for (;;) {
      auto key = parse_key();
      if (!key) return std::unexpected(key.error());
      auto value = parse_value(false);
      if (!value) return value;
      entries.push_back({std::move(*key), std::move(*value)});
      if (at_end()) return fail("missing closing '}'");
      char c = peek();
      ++pos_;
      if (c == '}') break;
      if (c != ',') {
        --pos_;
        return fail("expected ',' or '}'");
      }
    }
    skip_blanks();
    return TomlValue{std::move(entries)};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<TomlValue, std::string> parse_override_value(std::string_view text) {
  return Parser(text).parse_whole();
}

}  // namespace vdiskd::config
