#include "backup/options.h"

#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "text/strings.h"

namespace vdiskd::backup {

const char* const usage_text =
    "Usage: vdiskd-backup init REPO [--encrypt KEYFILE] [--chunk-size SIZE]\n"
    "  or:  vdiskd-backup backup [OPTION]... URL DISK... REPO\n"
    "  or:  vdiskd-backup points [--json] REPO\n"
    "  or:  vdiskd-backup restore [--format raw|vhd|vhdx] [--force] REPO POINT OUT\n"
    "  or:  vdiskd-backup check [--read-data] [--json] REPO\n"
    "  or:  vdiskd-backup forget --keep-last N [--keep-daily D] [--keep-weekly W] [--keep-monthly M] [--prune] REPO\n"
    "Back up disks served by vdiskd into a repository of checksummed chunks, one restore point\n"
    "per disk and run, incrementally after the first run.\n"
    "\n"
    "Commands:\n"
    "  init     make an empty repository in the folder REPO\n"
    "  backup   read each DISK from the service at URL and add a point for it to REPO\n"
    "  points   list the points, newest first\n"
    "  restore  write the disk as it was at POINT to the new file OUT\n"
    "  check    check that every point's index is whole and every chunk it names is there;\n"
    "           with --read-data also that every chunk's content matches its name\n"
    "  forget   drop the points the --keep options do not keep; --prune then removes the\n"
    "           chunks no point names\n"
    "\n"
    "Options:\n"
    "  --encrypt KEYFILE  init: encrypt the repository with the key in KEYFILE (made when it does\n"
    "                     not exist); other commands: the key of an encrypted repository\n"
    "  --chunk-size SIZE  init: bytes per chunk, a power of two from 64K to 16M (default 1M)\n"
    "  --key-file FILE    backup: read the auth_key from FILE (else VDISKD_AUTH_KEY)\n"
    "  --ca FILE          backup: trust the certificates in FILE for https\n"
    "  --fingerprint SHA256:HEX\n"
    "                     backup: accept only the service certificate with this SHA-256\n"
    "                     fingerprint, no certificate authority needed\n"
    "  --insecure         backup: do not check the service's certificate\n"
    "  --connections N    backup: parallel connections for content (default 4)\n"
    "  --request-size SIZE\n"
    "                     backup: bytes per content request, e.g. 16M (default 64M)\n"
    "  --timeout SECONDS  backup: wait this long for a connection and for an answer's first byte\n"
    "                     (default 30)\n"
    "  --full             backup: read every allocated byte, not only the changes since the last point\n"
    "  --format FORMAT    restore: raw (sparse, the default), vhd (fixed) or vhdx (dynamic)\n"
    "  --force            restore: replace OUT if it exists\n"
    "  --read-data        check: read every chunk and compare its content with its name\n"
    "  --keep-last N      forget: keep the newest N points of each disk\n"
    "  --keep-daily N     forget: also keep the newest point of each of the last N days with points\n"
    "  --keep-weekly N    forget: the same for weeks\n"
    "  --keep-monthly N   forget: the same for months\n"
    "  --prune            forget: then remove the chunks no point names\n"
    "  --json             backup, restore, check: a summary as one JSON line; points: a JSON array\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Environment:\n"
    "  VDISKD_AUTH_KEY    the auth_key, when no --key-file is given\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  usage or configuration error\n"
    "  2  service or network error\n"
    "  3  data check failed\n";

const char* const usage_hint = "Try 'vdiskd-backup --help' for more information.\n";

std::expected<std::uint64_t, std::string> parse_size(const std::string& text) {
  std::uint64_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [at, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || at == begin) return std::unexpected("not a size: " + text);
  std::string unit(at, end);
  int shift = 0;
  if (unit.empty() || unit == "B") shift = 0;
  else if (unit == "K" || unit == "KiB") shift = 10;
  else if (unit == "M" || unit == "MiB") shift = 20;
  else if (unit == "G" || unit == "GiB") shift = 30;
  else return std::unexpected("not a size: " + text);
  if (shift > 0 && value > (~std::uint64_t{0} >> shift)) return std::unexpected("size too large: " + text);
  return value << shift;
}

std::optional<std::array<unsigned char, 32>> parse_fingerprint(const std::string& text) {
  std::string rest = text;
  if (rest.size() > 7 && (rest.starts_with("SHA256:") || rest.starts_with("sha256:"))) rest = rest.substr(7);
  else return std::nullopt;
  std::array<unsigned char, 32> digest{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0 && at < rest.size() && rest[at] == ':') ++at;
    if (at + 2 > rest.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(rest.data() + at, rest.data() + at + 2, value, 16);
    if (ec != std::errc() || end != rest.data() + at + 2) return std::nullopt;
    digest[i] = static_cast<unsigned char>(value);
    at += 2;
  }
  if (at != rest.size()) return std::nullopt;
  return digest;
}

std::string fingerprint_text(const std::array<unsigned char, 32>& digest) { return text::fingerprint_text(digest); }

namespace {

// The service reads VDISKD_AUTH_KEY as a TOML-like value where a string is written in quotes;
// one environment (or key file) serves both programs, so a quoted value loses its quotes here.
std::string unquoted(std::string_view key) {
  if (key.size() >= 2 && key.front() == '"' && key.back() == '"') key = key.substr(1, key.size() - 2);
  return std::string(key);
}

std::expected<std::string, UsageError> read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(UsageError{"cannot read the key file " + path});
  std::stringstream content;
  content << in.rdbuf();
  std::string key = content.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return unquoted(key);
}

const std::map<std::string, Command> commands{{"init", Command::init},       {"backup", Command::backup},
                                              {"points", Command::points},   {"restore", Command::restore},
                                              {"check", Command::check},     {"forget", Command::forget}};

// The commands each option belongs to.
const std::map<std::string, std::set<Command>> option_commands{
    {"--encrypt", {Command::init, Command::backup, Command::points, Command::restore, Command::check, Command::forget}},
    {"--chunk-size", {Command::init}},
    {"--key-file", {Command::backup}},
    {"--ca", {Command::backup}},
    {"--fingerprint", {Command::backup}},
    {"--insecure", {Command::backup}},
    {"--connections", {Command::backup}},
    {"--request-size", {Command::backup}},
    {"--timeout", {Command::backup}},
    {"--full", {Command::backup}},
    {"--json", {Command::backup, Command::points, Command::restore, Command::check}},
    {"--format", {Command::restore}},
    {"--force", {Command::restore}},
    {"--read-data", {Command::check}},
    {"--keep-last", {Command::forget}},
    {"--keep-daily", {Command::forget}},
    {"--keep-weekly", {Command::forget}},
    {"--keep-monthly", {Command::forget}},
    {"--prune", {Command::forget}},
};

const std::set<std::string> flags{"--insecure", "--full", "--json", "--force", "--read-data", "--prune"};

std::string command_name(Command command) {
  for (const auto& [name, c] : commands)
    if (c == command) return name;
  return "";
}

std::expected<unsigned, UsageError> number(const std::string& option, const std::string& text, unsigned low,
                                           unsigned high) {
  unsigned n = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || at != text.data() + text.size() || n < low || n > high)
    return std::unexpected(UsageError{option + " takes a number from " + std::to_string(low) + " to " +
                                      std::to_string(high) + ", not " + text});
  return n;
}

}  // namespace

std::expected<Options, UsageError> parse_options(const std::vector<std::string>& args, const char* key_variable) {
  Options options;
  std::vector<std::string> positional;
  std::map<std::string, std::string> given;  // option: value ("" for a flag)
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool has_value = false;
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      has_value = true;
    }
    if (arg == "--help" || arg == "-h") return std::unexpected(UsageError{"", true});
    if (arg == "--version") return std::unexpected(UsageError{"", false, true});
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!arg.starts_with("-") || arg == "-") {
      positional.push_back(args[i]);
      continue;
    }
    if (!option_commands.contains(arg)) return std::unexpected(UsageError{"unknown argument \"" + args[i] + "\""});
    if (flags.contains(arg)) {
      if (has_value) return std::unexpected(UsageError{arg + " takes no value"});
    } else if (!has_value) {
      if (i + 1 >= args.size()) return std::unexpected(UsageError{arg + " needs a value"});
      value = args[++i];
    }
    given[arg] = value;
  }
  if (positional.empty()) return std::unexpected(UsageError{"no command: init, backup, points, restore, check or forget"});
  auto command = commands.find(positional[0]);
  if (command == commands.end()) return std::unexpected(UsageError{"unknown command \"" + positional[0] + "\""});
  options.command = command->second;
  positional.erase(positional.begin());
  const std::string name = command_name(options.command);
  for (const auto& [option, value] : given)
    if (!option_commands.at(option).contains(options.command))
      return std::unexpected(UsageError{option + " does not belong to " + name});

  auto value_of = [&](const char* option) -> std::optional<std::string> {
    auto it = given.find(option);
    if (it == given.end()) return std::nullopt;
    return it->second;
  };
  options.json = given.contains("--json");
  options.full = given.contains("--full");
  options.insecure = given.contains("--insecure");
  options.force = given.contains("--force");
  options.read_data = given.contains("--read-data");
  options.prune = given.contains("--prune");
  if (auto v = value_of("--encrypt")) {
    if (v->empty()) return std::unexpected(UsageError{"--encrypt needs a key file"});
    options.encrypt_key_file = *v;
  }
  if (auto v = value_of("--chunk-size")) {
    auto size = parse_size(*v);
    if (!size || *size < (64u << 10) || *size > (16u << 20) || (*size & (*size - 1)) != 0)
      return std::unexpected(UsageError{"--chunk-size takes a power of two from 64K to 16M, not " + *v});
    options.chunk_size = *size;
  }
  if (auto v = value_of("--ca")) options.ca_file = *v;
  if (auto v = value_of("--fingerprint")) {
    options.fingerprint = parse_fingerprint(*v);
    if (!options.fingerprint)
      return std::unexpected(UsageError{"--fingerprint takes SHA256: and 32 hex pairs between colons, not " + *v});
  }
  if (auto v = value_of("--connections")) {
    auto n = number("--connections", *v, 1, 64);
    if (!n) return std::unexpected(n.error());
    options.connections = *n;
  }
  if (auto v = value_of("--timeout")) {
    auto n = number("--timeout", *v, 1, 100000);
    if (!n) return std::unexpected(n.error());
    options.timeout = *n;
  }
  if (auto v = value_of("--request-size")) {
    auto size = parse_size(*v);
    if (!size) return std::unexpected(UsageError{"--request-size: " + size.error()});
    if (*size < 4096 || *size > (std::uint64_t{1} << 40))
      return std::unexpected(UsageError{"--request-size takes a size from 4K to 1024G, not " + *v});
    options.request_size = *size;
  }
  if (auto v = value_of("--format")) {
    if (*v != "raw" && *v != "vhd" && *v != "vhdx")
      return std::unexpected(UsageError{"--format takes raw, vhd or vhdx, not " + *v});
    options.format = *v;
  }
  for (auto [option, into] : {std::pair{"--keep-last", &options.keep_last}, std::pair{"--keep-daily", &options.keep_daily},
                              std::pair{"--keep-weekly", &options.keep_weekly},
                              std::pair{"--keep-monthly", &options.keep_monthly}}) {
    if (auto v = value_of(option)) {
      auto n = number(option, *v, 0, 1000000);
      if (!n) return std::unexpected(n.error());
      *into = *n;
    }
  }
  if (options.insecure && (!options.ca_file.empty() || options.fingerprint))
    return std::unexpected(UsageError{"--insecure excludes --ca and --fingerprint"});

  auto expect = [&](std::size_t count, const char* what) -> std::expected<void, UsageError> {
    if (positional.size() != count) return std::unexpected(UsageError{name + " expects " + what});
    return {};
  };
  switch (options.command) {
    case Command::init:
    case Command::points:
    case Command::check:
    case Command::forget:
      if (auto ok = expect(1, "REPO"); !ok) return std::unexpected(ok.error());
      options.repo = positional[0];
      break;
    case Command::restore:
      if (auto ok = expect(3, "REPO, POINT and OUT"); !ok) return std::unexpected(ok.error());
      options.repo = positional[0];
      options.point = positional[1];
      options.out = positional[2];
      break;
    case Command::backup:
      if (positional.size() < 3) return std::unexpected(UsageError{"backup expects URL, one or more DISKs and REPO"});
      options.url = positional[0];
      options.disks.assign(positional.begin() + 1, positional.end() - 1);
      options.repo = positional.back();
      break;
  }
  if (options.repo.empty()) return std::unexpected(UsageError{"REPO must not be empty"});
  if (options.command == Command::restore && (options.out.empty() || options.point.empty()))
    return std::unexpected(UsageError{"POINT and OUT must not be empty"});
  if (options.command == Command::forget) {
    if (!given.contains("--keep-last") && !given.contains("--keep-daily") && !given.contains("--keep-weekly") &&
        !given.contains("--keep-monthly"))
      return std::unexpected(UsageError{"forget needs --keep-last N (and may add --keep-daily, --keep-weekly, --keep-monthly)"});
  }
  if (options.command != Command::backup) return options;

  while (options.url.ends_with('/')) options.url.pop_back();
  if (!options.url.starts_with("http://") && !options.url.starts_with("https://"))
    return std::unexpected(UsageError{"URL must start with http:// or https://: " + positional[0]});
  for (const auto& disk : options.disks)
    if (disk.empty()) return std::unexpected(UsageError{"DISK must not be empty"});
  if (options.fingerprint && !options.url.starts_with("https://"))
    return std::unexpected(UsageError{"--fingerprint needs an https:// URL"});
  if (!options.ca_file.empty()) {
    std::ifstream ca(options.ca_file, std::ios::binary);
    if (!ca) return std::unexpected(UsageError{"cannot read the --ca file " + options.ca_file});
  }
  if (auto key_file = value_of("--key-file")) {
    auto key = read_key_file(*key_file);
    if (!key) return std::unexpected(key.error());
    options.key = std::move(*key);
  } else if (key_variable != nullptr) {
    options.key = unquoted(key_variable);
  } else {
    return std::unexpected(UsageError{"no auth_key: give --key-file FILE or set VDISKD_AUTH_KEY"});
  }
  if (options.key.empty()) return std::unexpected(UsageError{"the auth_key is empty"});
  if (options.key.find_first_of("\r\n") != std::string::npos || options.key.find('\0') != std::string::npos)
    return std::unexpected(UsageError{"the auth_key must be one line"});
  return options;
}

}  // namespace vdiskd::backup
