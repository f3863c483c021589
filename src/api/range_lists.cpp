#include "api/range_lists.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/json_text.h"
#include "log/logger.h"
#include "text/debug_quoted.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "web/http.h"
#include "web/router.h"

namespace vdiskd::api {

// --- JSON in request bodies ----------------------------------------------------------------

namespace {

using Json = nlohmann::json;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The text as the parser reads it, and where it has got to. Two habits of the parser are no
// rules of JSON: it takes a NUL byte for the end of its input, and it refuses a number too large
// for a double as an error of its own instead of reading on. So a NUL is shown as another control
// byte, refused wherever a NUL is, and such a number as a zero of the same width, which the
// handler reads back as the number written. Line and column are those of the text itself.
class TextView {
 public:
  explicit TextView(std::string_view text) : text_(text) { look_at_next(); }

  char shown(std::size_t at) const {
    char c = text_[at];
    if (c == '\0') return '\x01';
    for (const Span& w : widened_)
      if (at >= w.start && at < w.start + w.length) return at == w.start + 1 ? 'e' : '0';
    return c;
  }
  void advance() {
    char c = text_[consumed];
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    lexeme_ = lexeme_ == Lexeme::escape ? Lexeme::string
              : lexeme_ == Lexeme::string ? (c == '\\' ? Lexeme::escape : c == '"' ? Lexeme::outside : Lexeme::string)
              : (c == '"' ? Lexeme::string : Lexeme::outside);
    ++consumed;
    look_at_next();
  }

  // The number just read as written, when it was shown widened.
  std::optional<std::string_view> widened_number() {
    // Numbers are handed on in order: the first one waiting is this one once it has been read.
    if (widened_.empty() || widened_.front().start + widened_.front().length > consumed) return std::nullopt;
    handed_on_ = widened_.front();
    widened_.pop_front();
    return text_.substr(handed_on_->start, handed_on_->length);
  }

  // The parser quotes the bytes of its current token as it was shown them. When they begin with
  // the latest number and that was widened, or end with a NUL, they are quoted as written.
  void quote_as_written(std::string& message) const {
    std::optional<Span> latest = !widened_.empty() && widened_.back().start == latest_number_ ? widened_.back()
                                 : handed_on_ && handed_on_->start == latest_number_       ? handed_on_
                                                                                            : std::nullopt;
    if (latest) {
      std::string shown_number(latest->length, '0');
      shown_number[1] = 'e';
      replace_all(message, "last read: '" + shown_number,
                  "last read: '" + std::string(text_.substr(latest->start, latest->length)));
    }
    if (last_read_nul()) {
      replace_all(message, "U+0001 (SOH) must be escaped to \\u0001", "U+0000 (NUL) must be escaped to \\u0000");
      replace_all(message, "<U+0001>", "<U+0000>");
    }
  }
  bool last_read_nul() const { return consumed > 0 && text_[consumed - 1] == '\0'; }
  std::size_t size() const { return text_.size(); }

  std::size_t consumed = 0;
  std::size_t line = 1;
  std::size_t column = 0;

 private:
  enum class Lexeme { outside, string, escape };
  struct Span {
    std::size_t start, length;
  };

  // Where the parser may take a value, a number that no double holds is shown widened.
  void look_at_next() {
    if (lexeme_ != Lexeme::outside || consumed >= text_.size()) return;
    char c = text_[consumed];
    if (c != '-' && (c < '0' || c > '9')) return;
    if (consumed > 0 && std::string_view(" \t\r\n[{,:").find(text_[consumed - 1]) == std::string_view::npos) return;
    latest_number_ = consumed;
    std::size_t length = number_length(text_.substr(consumed));
    std::string_view number = text_.substr(consumed, length);
    // Fewer digits than a double's largest and no exponent: it fits.
    if (length == 0 || (number.find_first_of("eE") == std::string_view::npos && length < 309)) return;
    if (std::isfinite(std::strtod(std::string(number).c_str(), nullptr))) return;
    widened_.push_back(Span{consumed, length});
  }

  // The length of the JSON number at the start of `s`, 0 when none is complete there.
  static std::size_t number_length(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
      std::size_t from = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return 0;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return 0;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return 0;
    }
    return i;
  }

  std::string_view text_;
  Lexeme lexeme_ = Lexeme::outside;
  std::deque<Span> widened_;  // shown widened, not yet handed on
  std::optional<Span> handed_on_;
  std::size_t latest_number_ = std::string_view::npos;
};

class ViewIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ViewIterator() = default;
  ViewIterator(TextView* view, std::size_t at) : view_(view), at_(at) {}
  reference operator*() const { return view_->shown(at_); }
  ViewIterator& operator++() {
    view_->advance();
    ++at_;
    return *this;
  }
  ViewIterator operator++(int) {
    ViewIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const ViewIterator& a, const ViewIterator& b) { return a.at_ == b.at_; }

 private:
  TextView* view_ = nullptr;
  std::size_t at_ = 0;
};

// The kind of a value as refusals name it.
std::string integer_kind(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unsigned_kind(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

constexpr std::string_view expect_list = "a sequence";
constexpr std::string_view expect_range = "struct VirtualDiskChangeRange";
constexpr std::string_view expect_number = "u64";

// Walks the parser's events as a small state machine; nothing but the list is kept.
class RangeListSax {
 public:
  explicit RangeListSax(TextView& view) : view_(&view) {}

  // A number that is no range value is refused only at the next event: the parser has not yet
  // looked past it, and a digit right after it (a leading zero) makes the text malformed,
  // which wins.
  bool pending() {
    if (!deferred_) return true;
    refusal_ = std::move(deferred_);
    deferred_.reset();
    return false;
  }
  std::optional<JsonRefusal>& deferred() { return deferred_; }

  bool null() { return pending() && scalar("null"); }
  bool boolean(bool v) { return pending() && scalar(v ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(Json::number_integer_t v) {
    if (!pending()) return false;
    if (v >= 0) return deferring([&] { return number(static_cast<std::uint64_t>(v)); });
    return deferring([&] {
      return where_ == Where::object_value || where_ == Where::pair
                 ? number_refused("invalid value: " + integer_kind(v) + ", expected u64")
                 : scalar(integer_kind(v));
    });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (!pending()) return false;
    return deferring([&] { return number(v); });
  }
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    if (!pending()) return false;
    std::string written(view_->widened_number().value_or(text));
    return deferring([&] { return scalar("floating point `" + written + "`"); });
  }
  bool string(Json::string_t& v) { return pending() && scalar("string " + text::debug_quoted(v)); }
  bool binary(Json::binary_t&) { return pending() && scalar("bytes"); }

  bool start_object(std::size_t) {
    if (!pending()) return false;
    if (!deeper()) return false;
    switch (where_) {
      case Where::list:
        where_ = Where::object_key;
        offset_.reset();
        length_.reset();
        return true;
      case Where::object_value:
        if (field_ == Field::other) return skip_container();
        return data_error("invalid type: map, expected u64");
      case Where::pair:
        return number_refused("invalid type: map, expected u64");
      case Where::skip:
        ++skip_depth_;
        return true;
      default:
        return wrong("map");
    }
  }
  bool start_array(std::size_t) {
    if (!pending()) return false;
    if (!deeper()) return false;
    switch (where_) {
      case Where::top:
        where_ = Where::list;
        return true;
      case Where::list:
        where_ = Where::pair;
        pair_count_ = 0;
        return true;
      case Where::object_value:
        if (field_ == Field::other) return skip_container();
        return data_error("invalid type: sequence, expected u64");
      case Where::pair:
        return number_refused("invalid type: sequence, expected u64");
      case Where::skip:
        ++skip_depth_;
        return true;
      default:
        return wrong("sequence");
    }
  }
  bool key(Json::string_t& k) {
    if (!pending()) return false;
    if (where_ == Where::skip) return true;
    field_ = k == "offset" ? Field::offset : k == "length" ? Field::length : Field::other;
    if (field_ == Field::offset && offset_) return data_error("duplicate field `offset`");
    if (field_ == Field::length && length_) return data_error("duplicate field `length`");
    where_ = Where::object_value;
    return true;
  }
  bool end_object() {
    if (!pending()) return false;
    --depth_;
    if (where_ == Where::skip) return leave_skipped();
    if (!offset_) return data_error("missing field `offset`");
    if (!length_) return data_error("missing field `length`");
    ranges_.push_back({*offset_, *length_});
    where_ = Where::list;
    return true;
  }
  bool end_array() {
    if (!pending()) return false;
    --depth_;
    switch (where_) {
      case Where::skip:
        return leave_skipped();
      case Where::list:
        where_ = Where::done;
        return true;
      default:  // the end of an element pair
        if (pair_count_ < 2)
          return data_error("invalid length " + std::to_string(pair_count_) + ", expected " +
                            std::string(expect_range) + " with 2 elements");
        ranges_.push_back({pair_[0], pair_[1]});
        where_ = Where::list;
        return true;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    deferred_.reset();
    std::string description;
    if (where_ == Where::done) {
      description = "trailing characters";
    } else if (view_->consumed >= view_->size() && !view_->last_read_nul()) {
      description = "EOF while parsing a value";
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
      std::string_view what = ex.what();
      std::size_t colon = what.find(": ");
      description = colon == std::string_view::npos ? std::string(what) : std::string(what.substr(colon + 2));
      view_->quote_as_written(description);
    }
    refuse(false, std::move(description));
    return false;
  }

  vdisk::RangeList& ranges() { return ranges_; }
  std::optional<JsonRefusal>& refusal() { return refusal_; }

 private:
  enum class Where { top, list, object_key, object_value, pair, skip, done };
  enum class Field { offset, length, other };

  // Runs a number's step; a data error it raises waits for the next event.
  template <typename Step>
  bool deferring(Step step) {
    if (step()) return true;
    if (refusal_ && refusal_->data_error) {
      deferred_ = std::move(refusal_);
      refusal_.reset();
      return true;
    }
    return false;
  }

  bool deeper() {
    if (++depth_ <= max_json_depth) return true;
    refuse(false, "recursion limit exceeded");
    return false;
  }

  bool number(std::uint64_t v) {
    switch (where_) {
      case Where::object_value:
        if (field_ == Field::offset) offset_ = v;
        if (field_ == Field::length) length_ = v;
        where_ = Where::object_key;
        return true;
      case Where::pair:
        if (pair_count_ >= 2) return malformed_pair();
        pair_[pair_count_++] = v;
        return true;
      case Where::skip:
        return true;
      default:
        return wrong(unsigned_kind(v));
    }
  }

  bool number_refused(std::string description) {
    if (where_ == Where::pair && pair_count_ >= 2) return malformed_pair();
    if (where_ == Where::object_value && field_ == Field::other) {
      where_ = Where::object_key;
      return true;
    }
    return data_error(std::move(description));
  }

  // A scalar that is not a non-negative integer.
  bool scalar(const std::string& kind) {
    switch (where_) {
      case Where::skip:
        return true;
      case Where::object_value:
      case Where::pair:
        return number_refused("invalid type: " + kind + ", expected " + std::string(expect_number));
      default:
        return wrong(kind);
    }
  }

  // A value where the list or one of its elements should stand.
  bool wrong(const std::string& kind) {
    if (where_ == Where::pair) return malformed_pair();
    std::string_view expected = where_ == Where::top ? expect_list : expect_range;
    return data_error("invalid type: " + kind + ", expected " + std::string(expected));
  }

  // A third value in an element pair: the pair should have ended.
  bool malformed_pair() {
    refuse(false, "trailing characters");
    return false;
  }

  bool skip_container() {
    where_ = Where::skip;
    skip_depth_ = 1;
    return true;
  }
  bool leave_skipped() {
    if (--skip_depth_ == 0) where_ = Where::object_key;
    return true;
  }

  bool data_error(std::string description) {
    refuse(true, std::move(description));
    return false;
  }
  void refuse(bool data, std::string description) {
    refusal_ = JsonRefusal{data, std::move(description), view_->line, view_->column};
  }

  TextView* view_;
  Where where_ = Where::top;
  Field field_ = Field::other;
  std::optional<std::uint64_t> offset_, length_;
  std::uint64_t pair_[2] = {0, 0};
  std::size_t pair_count_ = 0;
  std::size_t skip_depth_ = 0;
  std::size_t depth_ = 0;
  vdisk::RangeList ranges_;
  std::optional<JsonRefusal> refusal_;
  std::optional<JsonRefusal> deferred_;
};

}  // namespace

std::expected<vdisk::RangeList, JsonRefusal> read_range_list(std::string_view text) {
  // The parser would step over a byte order mark; it is no JSON whitespace, so the text is
  // refused as the JSON it is not.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(JsonRefusal{false, "expected value", 1, 1});
  TextView view(text);
  RangeListSax sax(view);
  bool ok = false;
  try {
    ok = Json::sax_parse(ViewIterator(&view, 0), ViewIterator(&view, text.size()), &sax,
                         Json::input_format_t::json, true, false);
  } catch (const std::exception& e) {  // the parser reports through the handler; this is a last guard
    if (!sax.refusal()) sax.refusal() = JsonRefusal{false, e.what(), view.line, view.column};
  }
  if (ok && sax.deferred()) sax.refusal() = std::move(sax.deferred());
  if (!ok || sax.refusal()) {
    if (!sax.refusal()) sax.refusal() = JsonRefusal{false, "invalid JSON", view.line, view.column};
    return std::unexpected(std::move(*sax.refusal()));
  }
  return std::move(sax.ranges());
}

std::string to_text(const JsonRefusal& refusal) {
  return "Error(" + text::debug_quoted(refusal.description) + ", line: " + std::to_string(refusal.line) +
         ", column: " + std::to_string(refusal.column) + ")";
}

// --- JSON in answers -----------------------------------------------------------------------

std::string write_range_list(const vdisk::RangeList& ranges) {
  std::string out;
  // 22 bytes of structure per range and a few digits each: one allocation for typical lists.
  out.reserve(2 + ranges.size() * 40);
  out += '[';
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"offset\":";
    append_json_number(out, ranges[i].offset);
    out += ",\"length\":";
    append_json_number(out, ranges[i].length);
    out += '}';
  }
  out += ']';
  return out;
}

// --- the body guard of the content POST ----------------------------------------------------

namespace {

constexpr std::size_t initial_buffer = 512;

// The body up to the limit; bytes beyond it are left for the connection to deal with.
std::expected<std::string, std::string> read_up_to(web::Body& body, std::uint64_t limit) {
  std::string text;
  text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(initial_buffer, limit)));
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == text.size())
      text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(text.size() * 2, limit)));
    auto got = body.read(std::span<char>(text.data() + filled, text.size() - filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  text.resize(filled);
  return text;
}

}  // namespace

std::expected<vdisk::RangeList, web::HttpStatus> read_range_list_body(const config::Limits& limits,
                                                                      web::Body& body) {
  auto text = read_up_to(body, limits.find("json").value_or(default_json_limit));
  if (!text || !text::is_valid_utf8(*text)) return std::unexpected(web::HttpStatus{400});
  auto ranges = read_range_list(*text);
  if (!ranges) {
    VDISKD_LOG(log::Severity::error, log::Kind::indented, log::Origin::service,
               "Couldn't parse JSON body: " + to_text(ranges.error()));
    return std::unexpected(web::HttpStatus{ranges.error().data_error ? std::uint16_t{422} : std::uint16_t{400}});
  }
  return std::move(*ranges);
}

// --- the `ranges` query parameter ----------------------------------------------------------

namespace {

// [ "+" ] 1*DIGIT, at most 2^64 - 1; leading zeros are fine.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : text)
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range)
    return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

}  // namespace

std::expected<vdisk::RangeList, std::string> parse_ranges_query(std::string_view value) {
  vdisk::RangeList ranges;
  for (std::string_view piece : text::split(value, ',')) {
    std::vector<std::string_view> parts = text::split(piece, ':');
    if (parts.size() > 2) return std::unexpected(std::string("Too many values separated by :"));
    if (parts.size() < 2) return std::unexpected(std::string("Expected two values separated by :"));
    auto offset = parse_number(parts[0]);
    if (!offset) return std::unexpected(offset.error());
    auto length = parse_number(parts[1]);
    if (!length) return std::unexpected(length.error());
    ranges.push_back({*offset, *length});
  }
  return ranges;
}

std::expected<vdisk::RangeList, std::variant<RangesMissing, RangesRefused>> find_ranges(
    std::optional<std::string_view> query) {
  std::optional<vdisk::RangeList> found;
  if (query) {
    for (const web::QueryItem& item : web::query_items(*query)) {
      if (item.key != "ranges") continue;
      auto ranges = parse_ranges_query(item.value);
      if (!ranges) return std::unexpected(RangesRefused{std::move(ranges.error())});
      found = std::move(*ranges);
    }
  }
  if (!found) return std::unexpected(RangesMissing{});
  return std::move(*found);
}

}  // namespace vdiskd::api
