#pragma once
// One run of vdiskd-backup: a full copy the first time (or when the saved id can no longer be
// used), an incremental one after; the image is flushed before its state claims anything, and
// the bytes a pass replaces are kept as the delta of the point it leaves. Also the comparison
// of a whole image with its disk.

#include <cstdio>

#include "backup/options.h"

namespace vdiskd::backup {

// Notes and the summary go to `out`, progress to `progress` (a bar when `progress_terminal`),
// errors to `err`. Returns the exit status.
int run_backup(const Options& options, std::FILE* out, std::FILE* progress, bool progress_terminal, std::FILE* err);
int run_verify(const Options& options, std::FILE* out, std::FILE* progress, bool progress_terminal, std::FILE* err);

}  // namespace vdiskd::backup
