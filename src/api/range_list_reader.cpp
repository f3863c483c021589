/*
 * Reads JSON text into a range list in one pass, without building a document tree. The nlohmann
 * SAX parser pulls bytes through a counting iterator and sends its events to a state machine,
 * which fills the list or stores a refusal and returns false to stop the parse. Iterator and
 * handler share one position, so a refusal carries the line and column the parser had reached when
 * the error was found. A handler serves a single text, since its state is never rewound. The
 * reading function must look for a number's refusal still waiting after the last event before it
 * hands out the list.
 */
#include "api/range_list_reader.h"

#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "web/answers.h"
#include "text/debug_quoted.h"

namespace vdiskd::api {

namespace {

using Json = nlohmann::json;

// Where the parser has got to, kept up to date by the iterator it reads through.
struct Position {
  // Bytes over the whole text; compared with the text size to tell a text that broke off from one
  // with a bad token.
  std::size_t consumed = 0;
  std::size_t line = 1;
  std::size_t column = 0;
};

// Forward iterator over the text that counts as it moves. The position is held by pointer, so
// copies the parser makes advance the same counters; equality looks at the address alone.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, Position* position) : at_(at), position_(position) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    if (*at_ == '\n') {
      ++position_->line;
      position_->column = 0;
    } else {
      ++position_->column;
    }
    ++position_->consumed;
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  Position* position_ = nullptr;
};

// The kind of a value as refusals name it.
std::string integer_kind(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
// Separate from the signed form because values above 2^63 - 1 do not fit std::int64_t.
std::string unsigned_kind(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

constexpr std::string_view expect_list = "a sequence";
constexpr std::string_view expect_range = "struct VirtualDiskChangeRange";
constexpr std::string_view expect_number = "u64";

// Walks the parser's events as a small state machine; nothing but the list is kept.
class RangeListSax {
 public:
  RangeListSax(const Position& position, std::size_t text_size) : position_(&position), text_size_(text_size) {}

  // A number that is no range value is refused only at the next event: the parser has not yet
  // looked past it, and a digit right after it (a leading zero) makes the text malformed,
  // which wins.
  bool pending() {
    if (!deferred_) return true;
    // The refusal keeps the line and column taken at the number, not those of the event that
    // brings it out.
    refusal_ = std::move(deferred_);
    deferred_.reset();
    return false;
  }
  std::optional<JsonRefusal>& deferred() { return deferred_; }

  bool null() { return pending() && scalar("null"); }
  bool boolean(bool v) { return pending() && scalar(v ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(Json::number_integer_t v) {
    if (!pending()) return false;
    // The parser sends numbers with a minus sign here, so -0 arrives as 0 and is accepted as a
    // range value.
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
  // Whole numbers above 2^64 - 1 also arrive here, as do forms like 1.0 and 1e3. None is taken as
  // an offset or length, and the refusal quotes the number as written rather than the rounded
  // double.
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    if (!pending()) return false;
    return deferring([&] { return scalar("floating point `" + text + "`"); });
  }
  bool string(Json::string_t& v) { return pending() && scalar("string " + text::debug_quoted(v)); }
  bool binary(Json::binary_t&) { return pending() && scalar("bytes"); }

  bool start_object(std::size_t) {
    if (!pending()) return false;
    if (!deeper()) return false;
    switch (where_) {
      case Where::list:
        where_ = Where::object_key;
        // Cleared for each element; otherwise the second object's "offset" would be refused as a
        // duplicate of the first one's.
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
    // Repeated unknown keys are accepted; a second "offset" or "length" is refused at the key,
    // before its value is read.
    field_ = k == "offset" ? Field::offset : k == "length" ? Field::length : Field::other;
    if (field_ == Field::offset && offset_) return data_error("duplicate field `offset`");
    if (field_ == Field::length && length_) return data_error("duplicate field `length`");
    where_ = Where::object_value;
    return true;
  }
  bool end_object() {
    if (!pending()) return false;
    --depth_;
    // Closing braces inside an ignored value must not be taken for the end of a range object.
    if (where_ == Where::skip) return leave_skipped();
    if (!offset_) return data_error("missing field `offset`");
    if (!length_) return data_error("missing field `length`");
    // Ranges are appended in the order of the text, with no sorting or merging.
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
        // [[5]] gives "invalid length 1, expected struct VirtualDiskChangeRange with 2 elements".
        // More than two values never get this far, as the third is refused on arrival.
        if (pair_count_ < 2)
          return data_error("invalid length " + std::to_string(pair_count_) + ", expected " +
                            std::string(expect_range) + " with 2 elements");
        ranges_.push_back({pair_[0], pair_[1]});
        where_ = Where::list;
        return true;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Malformed text outranks a waiting data error: in [01] the 0 is deferred as no range, then
    // the stray 1 leads here and the refusal becomes a malformed one.
    deferred_.reset();
    std::string description;
    // The list has already closed, so whatever the parser objects to stands after it.
    if (where_ == Where::done) {
      description = "trailing characters";
    } else if (position_->consumed >= text_size_) {
      description = "EOF while parsing a value";
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
      std::string_view what = ex.what();
      // The prefix up to the first ": " is cut off, because the refusal carries its own line and
      // column.
      std::size_t colon = what.find(": ");
      description = colon == std::string_view::npos ? std::string(what) : std::string(what.substr(colon + 2));
    }
    refuse(false, std::move(description));
    return false;
  }

  vdisk::RangeList& ranges() { return ranges_; }
  std::optional<JsonRefusal>& refusal() { return refusal_; }

 private:
  // In object_key a key or the closing brace comes next, in object_value the value of the key just
  // read. skip covers everything inside an array or object under an ignored key; done follows the
  // closing of the outer list.
  enum class Where { top, list, object_key, object_value, pair, skip, done };
  enum class Field { offset, length, other };

  // Runs a number's step; a data error it raises waits for the next event.
  template <typename Step>
  bool deferring(Step step) {
    if (step()) return true;
    // Only data errors wait. A third value in a pair already counts as malformed, so no later
    // event could change the outcome and the parse stops at once.
    if (refusal_ && refusal_->data_error) {
      deferred_ = std::move(refusal_);
      refusal_.reset();
      return true;
    }
    return false;
  }

  bool deeper() {
    // The outer list counts as level 1 and ignored containers count too: level 128 passes, level
    // 129 is refused. Both end events take a level off again.
    if (++depth_ <= max_json_depth) return true;
    refuse(false, "recursion limit exceeded");
    return false;
  }

  bool number(std::uint64_t v) {
    switch (where_) {
      case Where::object_value:
        // A value under an ignored key matches neither test and is dropped, but the state still
        // moves on to the next key.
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
    // Checked first so that a third element is reported as malformed whatever its type, the same
    // as a third valid number.
    if (where_ == Where::pair && pair_count_ >= 2) return malformed_pair();
    // Under an ignored key any scalar is fine, so [{"x":null,"offset":0,"length":1}] is accepted.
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
    // A top-level {} reads "invalid type: map, expected a sequence", while [5] reads "invalid
    // type: integer `5`, expected struct VirtualDiskChangeRange".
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
    // Counts open containers, this one included. For "x":[{}] it runs 1, 2, 1, 0.
    skip_depth_ = 1;
    return true;
  }
  bool leave_skipped() {
    // Skipping starts only at a field's value, so the state to return to is that of the enclosing
    // range object.
    if (--skip_depth_ == 0) where_ = Where::object_key;
    return true;
  }

  bool data_error(std::string description) {
    refuse(true, std::move(description));
    return false;
  }
  void refuse(bool data, std::string description) {
    // Overwrites an earlier refusal and copies the position now, since the shared counters may
    // move on.
    refusal_ = JsonRefusal{data, std::move(description), position_->line, position_->column};
  }

  const Position* position_;
  std::size_t text_size_;
  Where where_ = Where::top;
  // Means something only while a field's value is awaited; each key outside a skipped value sets
  // it.
  Field field_ = Field::other;
  std::optional<std::uint64_t> offset_, length_;
  std::uint64_t pair_[2] = {0, 0};
  // Values of the current pair so far, and the index of the next slot. Resetting it is enough to
  // start a new pair, as old slots are overwritten before they are used.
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
  Position position;
  RangeListSax sax(position, text.size());
  bool ok = false;
  try {
    // The two flags make the parser insist on the end of the text after the value, which is how []
    // x is refused, and reject comments.
    ok = Json::sax_parse(CountingIterator(text.data(), &position),
                         CountingIterator(text.data() + text.size(), &position), &sax,
                         Json::input_format_t::json, true, false);
  } catch (const std::exception& e) {  // the parser reports through the handler; this is a last guard
    if (!sax.refusal()) sax.refusal() = JsonRefusal{false, e.what(), position.line, position.column};
  }
  // With a bare 5 as the whole text no event follows the number, so the parse succeeds with its
  // refusal still waiting.
  if (ok && sax.deferred()) sax.refusal() = std::move(sax.deferred());
  if (!ok || sax.refusal()) {
    // A failed parse must yield a refusal, because the next line dereferences it.
    if (!sax.refusal()) sax.refusal() = JsonRefusal{false, "invalid JSON", position.line, position.column};
    return std::unexpected(std::move(*sax.refusal()));
  }
  return std::move(sax.ranges());
}

// The description is quoted because it can contain pieces of the request text.
std::string to_text(const JsonRefusal& refusal) {
  return "Error(" + text::debug_quoted(refusal.description) + ", line: " + std::to_string(refusal.line) +
         ", column: " + std::to_string(refusal.column) + ")";
}

}  // namespace vdiskd::api
