// vdiskd-backup: copies a disk served by vdiskd into a local raw image, incrementally after
// the first run.

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backup/backup_run.h"
#include "backup/options.h"
#include "backup/restore_points.h"
#include "backup/service_client.h"

int main(int argc, char** argv) {
  using namespace vdiskd::backup;
  std::vector<std::string> args(argv + 1, argv + argc);
  // An unset variable gives null here, which parse_options tells apart from one that is set but
  // empty.
  auto options = parse_options(args, std::getenv("VDISKD_AUTH_KEY"));
  // Requests for help and version also arrive as errors, with an empty text, so they are tested
  // before any message is printed, and they end with exit_copied.
  if (!options) {
    if (options.error().help) {
      std::fputs(usage_text, stdout);
      return exit_copied;
    }
    if (options.error().version) {
      std::fputs("vdiskd-backup " VDISKD_VERSION "\n", stdout);
      return exit_copied;
    }
    std::fprintf(stderr, "vdiskd-backup: %s\n%s", options.error().text.c_str(), usage_text);
    return exit_usage;
  }
  // Points and restores are local: no network, no libcurl.
  if (options->command == Command::points) return list_points(*options, stdout, stderr);
  if (options->command == Command::restore) return restore_point(*options, stdout, stderr);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("vdiskd-backup: cannot initialise libcurl\n", stderr);
    return exit_service;
  }
  // The test is on standard error, so sending standard output to a file leaves the flag unchanged.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  int status = options->command == Command::verify ? run_verify(*options, stdout, stderr, terminal, stderr)
                                                   : run_backup(*options, stdout, stderr, terminal, stderr);
  // The status waits in a variable so that libcurl is torn down only after the run has returned.
  curl_global_cleanup();
  return status;
}
