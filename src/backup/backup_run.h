#pragma once
// The commands of vdiskd-backup: a backup run reads each disk from the service (in full the
// first time, its changes since the disk's last point after) and adds a point per disk; the
// others work on the repository alone.

#include <cstdio>
#include <string>
#include <vector>

#include "backup/options.h"

namespace vdiskd::backup {

// Where a command writes: results (and --json lines) to `out`, notes to `notes` (standard error
// under --json, so the summary is the only line on standard output), progress to `progress`
// (a bar when `terminal`), errors to `err`.
struct Output {
  std::FILE* out = stdout;
  std::FILE* notes = stdout;
  std::FILE* progress = stderr;
  std::FILE* err = stderr;
  bool terminal = false;
};

// Each returns the exit status.
int run_init(const Options& options, const Output& output);
int run_backup(const Options& options, const Output& output);
int run_points(const Options& options, const Output& output);
int run_restore(const Options& options, const Output& output);
int run_check(const Options& options, const Output& output);
int run_forget(const Options& options, const Output& output);

// The whole program, from its arguments: what main does with the file operations in use.
int client_main(const std::vector<std::string>& args, const char* key_variable);

}  // namespace vdiskd::backup
