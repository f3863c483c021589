#include "config/toml.h"

#include "text/strings.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <sstream>
#include <tuple>

namespace vdiskd::config {

namespace {

constexpr std::array<std::string_view, 7> type_names = {
    "string", "integer", "float", "boolean", "datetime", "array", "table"};

void append_hex4(std::string& out, unsigned char c) {
  out += "\\u00";
  text::append_hex_byte(out, c, text::HexCase::upper);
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
  ExtraValue extra{std::string(type_name(value)), toml_text(value), std::nullopt, std::nullopt};
  if (auto* s = std::get_if<std::string>(&value.data)) extra.string_value = *s;
  if (auto* array = std::get_if<TomlArray>(&value.data)) {
    std::vector<std::string> texts;
    for (const TomlValue& item : *array)
      if (auto* s = std::get_if<std::string>(&item.data)) texts.push_back(*s);
    if (texts.size() == array->size()) extra.string_list = std::move(texts);
  }
  return extra;
}

namespace {

TomlValue convert(const toml::node& node);

template <typename T>
std::string stream_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// toml++ keeps a table's keys sorted; messages and the launch block follow the file's order.
TomlTable convert_table(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
  });
  TomlTable out;
  out.reserve(entries.size());
  for (const auto& [key, node] : entries) out.push_back({std::string(key->str()), convert(*node)});
  return out;
}

TomlValue convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return {std::string(node.as_string()->get())};
    case toml::node_type::integer: return {node.as_integer()->get()};
    case toml::node_type::floating_point: return {node.as_floating_point()->get()};
    case toml::node_type::boolean: return {node.as_boolean()->get()};
    case toml::node_type::date: return {TomlDatetime{stream_text(node.as_date()->get())}};
    case toml::node_type::time: return {TomlDatetime{stream_text(node.as_time()->get())}};
    case toml::node_type::date_time: return {TomlDatetime{stream_text(node.as_date_time()->get())}};
    case toml::node_type::array: {
      TomlArray items;
      for (const auto& item : *node.as_array()) items.push_back(convert(item));
      return {std::move(items)};
    }
    case toml::node_type::table: return {convert_table(*node.as_table())};
    case toml::node_type::none: break;
  }
  return {TomlTable{}};
}

}  // namespace

std::expected<TomlTable, ConfigError> read_toml(const std::string& text, const std::string& path) {
  try {
    toml::table root = toml::parse(text, path);
    return convert_table(root);
  } catch (const toml::parse_error& error) {
    ParseError failure{text, path, std::string(error.description()), std::nullopt};
    const auto& begin = error.source().begin;
    if (begin.line > 0 && begin.column > 0)
      failure.position = std::pair<std::size_t, std::size_t>(begin.line - 1, begin.column - 1);
    return std::unexpected(std::move(failure));
  }
}

}  // namespace vdiskd::config
