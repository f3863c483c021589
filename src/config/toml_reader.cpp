#include "config/toml_reader.h"

#include <algorithm>
#include <sstream>
#include <tuple>

#include <toml++/toml.h>

namespace vdiskd::config {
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
