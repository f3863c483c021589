#include "backup/options.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace vdiskd::backup {

const char* const usage_text =
    "Usage: vdiskd-backup [OPTION]... URL DISK TARGET\n"
    "  or:  vdiskd-backup verify [OPTION]... URL DISK TARGET\n"
    "  or:  vdiskd-backup points [--json] TARGET\n"
    "  or:  vdiskd-backup restore TARGET --point ID OUT\n"
    "Copy a disk served by vdiskd into a local raw image, incrementally after the first run,\n"
    "keeping the image's earlier states as restore points.\n"
    "\n"
    "Arguments:\n"
    "  URL     the service, e.g. https://host:8000\n"
    "  DISK    the disk's path on the host, as the service expects it\n"
    "  TARGET  a local raw image file; TARGET.state beside it remembers what it holds,\n"
    "          TARGET.points/ the bytes each run replaced\n"
    "\n"
    "verify compares the whole TARGET with the disk and reports the ranges that differ;\n"
    "points lists the restore points, newest first; restore writes the image of a point to OUT.\n"
    "\n"
    "Options:\n"
    "  --key-file FILE    read the auth_key from FILE (else VDISKD_AUTH_KEY)\n"
    "  --ca FILE          trust the certificates in FILE for https\n"
    "  --insecure         do not check the service's certificate\n"
    "  --connections N    parallel connections for content (default 4)\n"
    "  --chunk SIZE       bytes per content request, e.g. 16M (default 64M)\n"
    "  --timeout SECONDS  wait this long for a connection and for an answer's first byte (default 30)\n"
    "  --verify           after copying, re-read every copied range and compare checksums\n"
    "  --full             ignore the state and copy everything anew\n"
    "  --keep N           keep the newest N restore points, dropping older ones (default: all)\n"
    "  --repair           verify: copy the ranges that differ into TARGET\n"
    "  --json             points: print a JSON array\n"
    "  --point ID         restore: the point to write, by its change-tracking id\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Environment:\n"
    "  VDISKD_AUTH_KEY    the auth_key, when no --key-file is given\n"
    "\n"
    "Exit status:\n"
    "  0  copied\n"
    "  1  usage or configuration error\n"
    "  2  service or network error\n"
    "  3  data check failed\n";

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

namespace {

// The service reads VDISKD_AUTH_KEY as a TOML-like value where a string is written in quotes;
// one environment (or key file) serves both programs, so a quoted value loses its quotes here.
std::string unquoted(std::string key) {
  if (key.size() >= 2 && key.front() == '"' && key.back() == '"') return key.substr(1, key.size() - 2);
  return key;
}

std::expected<std::string, UsageError> read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(UsageError{"cannot read the key file " + path});
  std::stringstream content;
  content << in.rdbuf();
  std::string key = content.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return unquoted(std::move(key));
}

}  // namespace

std::expected<Options, UsageError> parse_options(const std::vector<std::string>& args, const char* key_variable) {
  Options options;
  std::vector<std::string> positional;
  std::string key_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool has_value = false;
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      has_value = true;
    }
    auto take_value = [&]() -> std::expected<std::string, UsageError> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return std::unexpected(UsageError{arg + " needs a value"});
      return args[++i];
    };
    auto flag = [&](bool& into) -> std::expected<void, UsageError> {
      if (has_value) return std::unexpected(UsageError{arg + " takes no value"});
      into = true;
      return {};
    };
    std::expected<void, UsageError> done;
    if (arg == "--help" || arg == "-h") {
      return std::unexpected(UsageError{"", true});
    } else if (arg == "--version") {
      return std::unexpected(UsageError{"", false, true});
    } else if (arg == "--key-file") {
      auto v = take_value();
      if (!v) return std::unexpected(v.error());
      key_file = *v;
    } else if (arg == "--ca") {
      auto v = take_value();
      if (!v) return std::unexpected(v.error());
      options.ca_file = *v;
    } else if (arg == "--insecure") {
      done = flag(options.insecure);
    } else if (arg == "--verify") {
      done = flag(options.verify);
    } else if (arg == "--full") {
      done = flag(options.full);
    } else if (arg == "--repair") {
      done = flag(options.repair);
    } else if (arg == "--json") {
      done = flag(options.json);
    } else if (arg == "--point") {
      auto v = take_value();
      if (!v) return std::unexpected(v.error());
      options.point = *v;
    } else if (arg == "--keep" || arg == "--timeout") {
      auto v = take_value();
      if (!v) return std::unexpected(v.error());
      unsigned n = 0;
      auto [at, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || at != v->data() + v->size() || n < 1 || n > 100000)
        return std::unexpected(UsageError{arg + " takes a number from 1 to 100000, not " + *v});
      if (arg == "--keep") options.keep = n;
      else options.timeout = n;
    } else if (arg == "--connections") {
      auto v = take_value();
      if (!v) return std::unexpected(v.error());
      unsigned n = 0;
      auto [at, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || at != v->data() + v->size() || n < 1 || n > 64)
        return std::unexpected(UsageError{"--connections takes a number from 1 to 64, not " + *v});
      options.connections = n;
    } else if (arg == "--chunk") {
      auto v = take_value();
      if (!v) return std::unexpected(v.error());
      auto size = parse_size(*v);
      if (!size) return std::unexpected(UsageError{"--chunk: " + size.error()});
      if (*size < 4096 || *size > (std::uint64_t{1} << 40))
        return std::unexpected(UsageError{"--chunk takes a size from 4K to 1024G, not " + *v});
      options.chunk = *size;
    } else if (arg.starts_with("-") && arg != "-") {
      return std::unexpected(UsageError{"unknown option " + arg});
    } else {
      positional.push_back(args[i]);
    }
    if (!done) return std::unexpected(done.error());
  }
  if (!positional.empty() && positional[0] == "points") {
    options.command = Command::points;
    if (positional.size() != 2) return std::unexpected(UsageError{"points expects TARGET"});
    options.target = positional[1];
  } else if (!positional.empty() && positional[0] == "restore") {
    options.command = Command::restore;
    if (positional.size() != 3) return std::unexpected(UsageError{"restore expects TARGET and OUT"});
    if (options.point.empty()) return std::unexpected(UsageError{"restore needs --point ID"});
    options.target = positional[1];
    options.out = positional[2];
    if (options.out.empty()) return std::unexpected(UsageError{"OUT must not be empty"});
  } else {
    if (!positional.empty() && positional[0] == "verify") {
      options.command = Command::verify;
      positional.erase(positional.begin());
    }
    if (positional.size() != 3) return std::unexpected(UsageError{"expected URL, DISK and TARGET"});
    options.url = positional[0];
    while (options.url.ends_with('/')) options.url.pop_back();
    if (!options.url.starts_with("http://") && !options.url.starts_with("https://"))
      return std::unexpected(UsageError{"URL must start with http:// or https://: " + positional[0]});
    options.disk = positional[1];
    options.target = positional[2];
    if (options.disk.empty()) return std::unexpected(UsageError{"DISK must not be empty"});
  }
  if (options.target.empty()) return std::unexpected(UsageError{"TARGET must not be empty"});
  if (options.repair && options.command != Command::verify)
    return std::unexpected(UsageError{"--repair belongs to verify"});
  if (options.json && options.command != Command::points) return std::unexpected(UsageError{"--json belongs to points"});
  if (!options.point.empty() && options.command != Command::restore)
    return std::unexpected(UsageError{"--point belongs to restore"});
  if (options.keep != 0 && options.command != Command::backup)
    return std::unexpected(UsageError{"--keep belongs to a backup run"});
  if (options.insecure && !options.ca_file.empty())
    return std::unexpected(UsageError{"--ca and --insecure exclude each other"});
  // Points and restores work on local files alone: no service, no key.
  if (options.command == Command::points || options.command == Command::restore) return options;
  if (!options.ca_file.empty()) {
    std::ifstream ca(options.ca_file, std::ios::binary);
    if (!ca) return std::unexpected(UsageError{"cannot read the --ca file " + options.ca_file});
  }

  if (!key_file.empty()) {
    auto key = read_key_file(key_file);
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
