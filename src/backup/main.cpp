// vdiskd-backup: backs up disks served by vdiskd into a repository of checksummed chunks.

#include <string>
#include <vector>

#include "backup/backup_run.h"

int main(int argc, char** argv) {
  return vdiskd::backup::client_main(std::vector<std::string>(argv + 1, argv + argc), std::getenv("VDISKD_AUTH_KEY"));
}
