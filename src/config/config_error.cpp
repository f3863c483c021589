/*
 * Renders a ConfigError in two ways: debug_form gives a text shaped like a constructor call, and
 * print_config_error logs a headline followed by indented details. Both first pass the error
 * through without_secrets, which masks what it recognises as the value of a secret setting, and
 * then visit the returned copy with DebugForm or LinesOf. Each visitor has one overload per error
 * kind, and std::visit does not compile when a kind has none, so a new kind needs an overload in
 * both.
 */
#include "config/config_error.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "log/logger.h"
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

// The values of the two secret settings never reach a console line or a debug form: not from an
// override (whose text is shown whole otherwise), not from the file's text or the TOML reader's
// description of an error on a line that sets one.
constexpr std::string_view redacted = "[redacted]";

// Matches the bare name or the last part of a dotted key: global.auth_key counts, while
// my_auth_key does not, because the character before the name must be a dot.
bool is_secret(std::string_view key) {
  for (std::string_view secret : {"auth_key", "secret_key"})
    if (key == secret || (key.size() > secret.size() && key.ends_with(secret) && key[key.size() - secret.size() - 1] == '.'))
      return true;
  return false;
}

// Where a line sets a secret (`auth_key = ...`, a quoted or dotted key, or one inside an inline
// table): the position just after its "=", or npos.
std::size_t secret_value_at(std::string_view line) {
  auto key_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  for (std::string_view secret : {"auth_key", "secret_key"}) {
    for (std::size_t at = line.find(secret); at != std::string_view::npos; at = line.find(secret, at + 1)) {
      // Here the name is only the tail of a longer key, as in my_auth_key, so the search goes on
      // one character later.
      if (at > 0 && key_char(line[at - 1])) continue;
      std::size_t next = at + secret.size();
      // The closing quote of a quoted key and blanks may stand before the "=". In auth_key = "x"
      // the name ends at 8, the "=" is at 9 and 10 is returned.
      if (next < line.size() && (line[next] == '"' || line[next] == '\'')) ++next;
      while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) ++next;
      if (next < line.size() && line[next] == '=') return next + 1;
    }
  }
  return std::string_view::npos;
}

// Cuts a line just after the "=" that secret_value_at found, so auth_key = "x" becomes auth_key =
// [redacted] and whatever followed the value on that line goes too. Other lines and all line
// breaks are copied unchanged, which keeps line numbers valid and lets without_secrets see from a
// plain comparison whether something was masked.
std::string masked_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // find gives npos on a last line without a line break; min turns that into the length of the
    // text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const std::size_t value = secret_value_at(line);
    if (value == std::string_view::npos) {
      out += line;
    } else {
      out += line.substr(0, value);
      out += ' ';
      out += redacted;
    }
    if (end < text.size()) out += '\n';
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// Replaces a pair of equal quotes and the text between them: found "x" here becomes found
// '[redacted]' here. A quote without a partner is copied as it is.
std::string quotes_masked(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const std::size_t close = (c == '\'' || c == '"') ? text.find(c, at + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out += c;
      continue;
    }
    out += '\'';
    out += redacted;
    out += '\'';
    at = close;
  }
  return out;
}

std::string line_of(const std::string& text, std::size_t line) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < line; ++i) {
    begin = text.find('\n', begin);
    if (begin == std::string::npos) return {};
    ++begin;
  }
  return text.substr(begin, text.find('\n', begin) - begin);
}

ConfigError without_secrets(const ConfigError& error) {
  if (const auto* e = std::get_if<BadEnvVal>(&error); e && is_secret(e->key)) {
    // The override reader quotes the one character it stopped at.
    std::string why = e->error;
    constexpr std::string_view quoted_character = "unexpected character '";
    // Takes out the space, both quotes and the character between them: "unexpected character 'x'
    // at 3" becomes "unexpected character at 3". The length test makes sure that all 4 characters
    // to remove are there.
    if (auto at = why.find(quoted_character); at != std::string::npos && at + quoted_character.size() + 2 <= why.size())
      why.replace(at + quoted_character.size() - 2, 4, "");
    return BadEnvVal{e->key, std::string(redacted), why};
  }
  if (const auto* e = std::get_if<ParseError>(&error)) {
    ParseError masked = *e;
    masked.text = masked_text(e->text);
    // An unchanged text means that no secret's line was found, and the description stays whole.
    // Without a position the line at fault is unknown, so one masked line anywhere is enough to
    // mask the description.
    if (masked.text != e->text) {
      // A description may quote what it read: masked when the error stands on a secret's line.
      if (!e->position || secret_value_at(line_of(e->text, e->position->first)) != std::string_view::npos)
        masked.description = quotes_masked(e->description);
    }
    return masked;
  }
  return error;
}

struct DebugForm {
  std::string operator()(const Io& e) const {
    return "Io(" + debug_quoted(e.error) + ", " + debug_quoted(e.setting) + ")";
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

std::string debug_form(const ConfigError& error) { return std::visit(DebugForm{}, without_secrets(error)); }

namespace {

constexpr std::string_view valid_environments = "development, staging, production";

std::string bold(std::string_view text) { return log::paint(text, log::Style::bold); }

struct Lines {
  std::string error;
  std::vector<std::string> details;
};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

struct LinesOf {
  Lines operator()(const Io& e) const {
    return {"I/O error while setting " + bold(e.setting) + ":", {e.error}};
  }
  Lines operator()(const BadEnv& e) const {
    return {bold(e.value) + " is not a valid " + std::string(env_prefix) + "ENV value",
            {"valid environments are: " + bold(valid_environments)}};
  }
  Lines operator()(const BadEntry& e) const {
    // The list for tables has global in addition, which the message for a bad ENV value does not
    // offer as an active environment.
    return {bold("[" + e.table + "]") + " is not a known configuration environment",
            {"in " + bold(e.path),
             "valid environments are: " + bold(std::string(valid_environments) + ", global")}};
  }
  Lines operator()(const BadType& e) const {
    Lines lines{bold(e.key) + " key could not be parsed", {}};
    if (e.path) lines.details.push_back("in " + bold(*e.path));
    lines.details.push_back("expected value to be " + bold(e.expected) + ", but found " +
                            bold(e.found));
    return lines;
  }
  Lines operator()(const ParseError& e) const {
    Lines lines{"config file failed to parse due to invalid TOML", {e.description, "in " + bold(e.path)}};
    if (e.position)
      lines.details.push_back("at line " + bold(std::to_string(e.position->first + 1)) +
                              ", column " + bold(std::to_string(e.position->second + 1)));
    return lines;
  }
  Lines operator()(const BadEnvVal& e) const {
    // Rebuilds the assignment as it would be typed: key port with value x gives PORT=x behind the
    // prefix. For a secret key the value is already the mask by now.
    return {"environment variable " + bold(std::string(env_prefix) + upper(e.key) + "=" + e.value) +
                " could not be parsed",
            {e.error}};
  }
  Lines operator()(const UnknownKey& e) const {
    return {"the configuration key " + bold(e.key) + " is unknown and disallowed in this position",
            {}};
  }
  Lines operator()(const Missing& e) const {
    return {"missing configuration key: " + bold(e.key), {}};
  }
};

}  // namespace

// Needs a started logger, which check_disk sees to before its call. The headline goes out with
// error severity and each detail as an entry of its own with info severity.
void print_config_error(const ConfigError& error) {
  Lines lines = std::visit(LinesOf{}, without_secrets(error));
  VDISKD_LOG(log::Severity::error, log::Kind::plain, log::Origin::service, lines.error);
  for (const auto& detail : lines.details)
    VDISKD_LOG(log::Severity::info, log::Kind::indented, log::Origin::service, detail);
}

}  // namespace vdiskd::config
