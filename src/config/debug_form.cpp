#include <string>
#include <string_view>

#include "config/config_error.h"
#include "text/debug_quoted.h"

namespace vdiskd::config {
namespace {

using text::debug_quoted;

std::string optional_path(const std::optional<std::string>& path) {
  return path ? "Some(" + debug_quoted(*path) + ")" : "None";
}

std::string optional_position(const std::optional<std::pair<std::size_t, std::size_t>>& position) {
  if (!position) return "None";
  return "Some((" + std::to_string(position->first) + ", " + std::to_string(position->second) +
         "))";
}

struct DebugForm {
  std::string operator()(const NotFound&) const { return "NotFound"; }
  std::string operator()(const IoError&) const { return "IoError"; }
  std::string operator()(const Io& e) const {
    return "Io(" + debug_quoted(e.error) + ", " + debug_quoted(e.setting) + ")";
  }
  std::string operator()(const BadFilePath& e) const {
    return "BadFilePath(" + debug_quoted(e.path) + ", " + debug_quoted(e.reason) + ")";
  }
  std::string operator()(const BadEnv& e) const { return "BadEnv(" + debug_quoted(e.value) + ")"; }
  std::string operator()(const BadEntry& e) const {
    return "BadEntry(" + debug_quoted(e.table) + ", " + debug_quoted(e.path) + ")";
  }
  std::string operator()(const BadType& e) const {
    return "BadType(" + debug_quoted(e.key) + ", " + debug_quoted(e.expected) + ", " + debug_quoted(e.found) + ", " +
           optional_path(e.path) + ")";
  }
  std::string operator()(const ParseError& e) const {
    return "ParseError(" + debug_quoted(e.text) + ", " + debug_quoted(e.path) + ", " + debug_quoted(e.description) +
           ", " + optional_position(e.position) + ")";
  }
  std::string operator()(const BadEnvVal& e) const {
    return "BadEnvVal(" + debug_quoted(e.key) + ", " + debug_quoted(e.value) + ", " + debug_quoted(e.error) + ")";
  }
  std::string operator()(const UnknownKey& e) const { return "UnknownKey(" + debug_quoted(e.key) + ")"; }
  std::string operator()(const Missing& e) const { return "Missing(" + debug_quoted(e.key) + ")"; }
};

}  // namespace

std::string debug_form(const ConfigError& error) { return std::visit(DebugForm{}, error); }

}  // namespace vdiskd::config
