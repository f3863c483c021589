#pragma once
// The command line of vdiskd-backup and the auth key it finds beside it (a key file or the
// environment, never an argument, so the key stays out of process listings and shell history).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vdiskd::backup {

enum class Command { init, backup, points, restore, check, forget };

struct Options {
  Command command = Command::backup;
  std::string repo;
  // init
  std::string encrypt_key_file;  // init: the key of a new encrypted repository; else its key
  std::uint64_t chunk_size = 0;  // init: 0 is the default
  // backup
  std::string url;  // the service, e.g. https://host:8000 (no trailing slash)
  std::vector<std::string> disks;  // the disks' paths on the host, not yet encoded
  std::string disk;  // the disk a service client speaks of
  std::string key;
  std::string ca_file;  // empty: the system's trust store
  bool insecure = false;
  std::optional<std::array<unsigned char, 32>> fingerprint;  // the service's certificate, pinned
  unsigned connections = 4;
  std::uint64_t request_size = 64ull << 20;
  long timeout = 30;  // seconds for a connection and for the first byte of an answer
  bool full = false;
  bool json = false;
  // restore
  std::string point;
  std::string out;
  std::string format = "raw";
  bool force = false;
  // check
  bool read_data = false;
  // forget
  unsigned keep_last = 0, keep_daily = 0, keep_weekly = 0, keep_monthly = 0;
  bool prune = false;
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

// "SHA256:AB:CD:...": the 32 bytes; nothing when it is not a SHA-256 fingerprint.
std::optional<std::array<unsigned char, 32>> parse_fingerprint(const std::string& text);
// The same form back: "SHA256:" and 32 upper-case hex pairs between colons.
std::string fingerprint_text(const std::array<unsigned char, 32>& digest);

extern const char* const usage_text;
// The line after a usage error.
extern const char* const usage_hint;

}  // namespace vdiskd::backup
