#pragma once
// The folders disks may be served from: the `disk_roots` setting. Without it every path the
// platform opens can be named, as always. With it, a disk's path is resolved as the file system
// finds it (real_path.h: absolute, "." and "..", symbolic links, junctions, \\?\, letter case as
// the file system compares names) and must lie in one of the roots; any other path answers as a
// disk that is not there, with a warning that names the roots. The check is the path step of
// every backend (ConfinedBackend below); the portable readers ask it of each parent too. On
// Windows a path on a network share is admitted only under a root on that share, and is never
// opened, not even to be resolved, before that is known.
//
// The path is resolved once for the check and then opened again by the backend: a link swapped in
// between by someone who may write inside a root is not caught.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vdisk/disk.h"

namespace vdiskd::vdisk {

class DiskRoots {
 public:
  // Told of every refusal, with a line that names the path and the roots.
  using Warn = std::function<void(const std::string& line)>;

  // No roots: nothing is refused.
  DiskRoots() = default;

  // Each root an absolute path of an existing folder, resolved here once. The error says what is
  // wrong with the first one that is not, for the configuration's message: "\"vms\" (a relative
  // path)"; so does an empty list.
  static std::expected<DiskRoots, std::string> make(const std::vector<std::string>& roots, Warn warn);

  bool confined() const { return !roots_.empty(); }

  // Whether the disk (or the parent of a disk) at `path` may be opened: always when there are
  // no roots; otherwise when it lies in one of them. Warns of a refusal.
  bool admits(std::string_view path) const;

  // The roots on network shares (Windows: \\server\share\...), as configured: only under them
  // are paths on shares opened.
  std::vector<std::string> share_roots() const;

  // The roots as configured, each in double quotes, separated by ", ".
  std::string roots_text() const;

 private:
  struct Root {
    std::string text;                // as configured
    std::filesystem::path resolved;  // as the file system finds it
    std::string share;               // on a network share: the share as written; else empty
  };
  bool refuse(std::string_view path, std::string_view why) const;

  std::vector<Root> roots_;
  Warn warn_;
};

// A backend that opens only what its roots admit; any other path answers as a disk that is not
// there (not_found at the open, which every route answers with "Bad vdisk path: ").
class ConfinedBackend final : public DiskBackend {
 public:
  ConfinedBackend(std::shared_ptr<const DiskBackend> inner, DiskRoots roots);
  std::expected<std::unique_ptr<Disk>, DiskError> open(std::string_view path, Access access) const override;

 private:
  std::shared_ptr<const DiskBackend> inner_;
  DiskRoots roots_;
};

}  // namespace vdiskd::vdisk
