#include "config/toml_value.h"

#include <array>
#include <charconv>
#include <cmath>

namespace vdiskd::config {
namespace {

constexpr std::array<std::string_view, 7> type_names = {
    "string", "integer", "float", "boolean", "datetime", "array", "table"};

void append_hex4(std::string& out, unsigned char c) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  out += "\\u00";
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          append_hex4(out, c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string text(buf.data(), end);
  // TOML needs a fraction or an exponent to tell a float from an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

struct TextVisitor {
  std::string operator()(const std::string& s) const { return toml_quoted(s); }
  std::string operator()(std::int64_t i) const { return std::to_string(i); }
  std::string operator()(double d) const { return float_text(d); }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(const TomlDatetime& d) const { return d.text; }
  std::string operator()(const TomlArray& a) const {
    std::string out = "[";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out += ", ";
      out += toml_text(a[i]);
    }
    return out + "]";
  }
  std::string operator()(const TomlTable& t) const {
    if (t.empty()) return "{}";
    std::string out = "{ ";
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (i) out += ", ";
      out += is_bare_key(t[i].key) ? t[i].key : toml_quoted(t[i].key);
      out += " = ";
      out += toml_text(t[i].value);
    }
    return out + " }";
  }
};

}  // namespace

std::string_view type_name(const TomlValue& value) { return type_names[value.data.index()]; }

std::string toml_text(const TomlValue& value) { return std::visit(TextVisitor{}, value.data); }

ExtraValue to_extra(const TomlValue& value) {
  ExtraValue extra{std::string(type_name(value)), toml_text(value), std::nullopt};
  if (auto* s = std::get_if<std::string>(&value.data)) extra.string_value = *s;
  return extra;
}

}  // namespace vdiskd::config
