#pragma once
// The command line of vdiskd-backup and the auth key it finds beside it (a key file or the
// environment, never an argument, so the key stays out of process listings and shell history).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vdiskd::backup {

// What a run does: copy (the default), compare TARGET with the disk, list or restore points.
enum class Command { backup, verify, points, restore };

struct Options {
  Command command = Command::backup;
  std::string url;     // the service, e.g. https://host:8000 (no trailing slash)
  std::string disk;    // the disk's path on the host, not yet encoded
  std::string target;  // the local raw image
  std::string key;
  std::string ca_file;  // empty: the system's trust store
  bool insecure = false;
  unsigned connections = 4;
  std::uint64_t chunk = 64ull << 20;
  bool verify = false;
  bool full = false;
  unsigned keep = 0;     // restore points kept after a run, the newest included; 0: every one
  long timeout = 30;     // seconds for a connection and for the first byte of an answer
  bool repair = false;   // verify: copy the ranges that differ
  bool json = false;     // points: as a JSON array
  std::string point;     // restore: the point's id
  std::string out;       // restore: the raw image written
};

// What went wrong with the command line or the key, for a usage message.
struct UsageError {
  std::string text;
  bool help = false;     // --help was asked for: the usage goes to standard output, status 0
  bool version = false;  // --version was asked for: the version goes to standard output, status 0
};

// `key_variable` is the value of VDISKD_AUTH_KEY, or null when it is unset.
std::expected<Options, UsageError> parse_options(const std::vector<std::string>& args, const char* key_variable);

// "64M", "64MiB", "1G", "4096", "512K": bytes; nothing when not a size.
std::expected<std::uint64_t, std::string> parse_size(const std::string& text);

extern const char* const usage_text;

}  // namespace vdiskd::backup
