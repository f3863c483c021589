#include "vdisk/disk_roots.h"

#include <algorithm>
#include <system_error>

#include "text/debug_quoted.h"
#include "text/host_path.h"
#include "vdisk/real_path.h"

namespace vdiskd::vdisk {

namespace {

// ERROR_PATH_NOT_FOUND: the code a refused path carries, as a missing folder on the way does.
constexpr std::uint32_t path_not_found = 3;

// Whether `path` is `root` or lies under it: `root`'s names are the first of `path`'s, compared
// name by name as the file system compares them (so /srv/vms2 is not under /srv/vms).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto at = path.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++at) {
    if (part->empty() && std::next(part) == root.end()) return true;  // a root written with a final separator
    if (at == path.end() || !same_name(*part, *at)) return false;
  }
  return true;
}

}  // namespace

std::expected<DiskRoots, std::string> DiskRoots::make(const std::vector<std::string>& roots, Warn warn) {
  if (roots.empty()) return std::unexpected("an empty list");
  DiskRoots made;
  made.warn_ = std::move(warn);
  for (const std::string& text : roots) {
    const std::string shown = text::debug_quoted(text);
    if (text.empty() || text.find('\0') != std::string::npos) return std::unexpected(shown + " (no path)");
    const std::filesystem::path path = text::host_path(text);
    const PathForm form = path_form(text);
    if (form.reach == PathReach::device) return std::unexpected(shown + " (a device, not a folder)");
    if (!path.is_absolute() && form.reach != PathReach::share) return std::unexpected(shown + " (a relative path)");
    std::error_code ec;
    if (!std::filesystem::is_directory(text::system_path(path), ec)) return std::unexpected(shown + " (no such folder)");
    auto resolved = resolved_path(path);
    if (!resolved) return std::unexpected(shown + " (a folder whose links cannot be followed)");
    made.roots_.push_back({text, std::move(*resolved), form.reach == PathReach::share ? form.share : std::string()});
  }
  return made;
}

bool DiskRoots::refuse(std::string_view path, std::string_view why) const {
  if (warn_)
    warn_("The disk path " + text::debug_quoted(path) + std::string(why) + " lies in none of the disk_roots (" +
          roots_text() + "): answered as a disk that is not there");
  return false;
}

bool DiskRoots::admits(std::string_view path) const {
  if (roots_.empty()) return true;
  // The platform would read the path up to its first NUL.
  if (path.find('\0') != std::string_view::npos) return refuse(path, "");
  const PathForm form = path_form(path);
  if (form.reach == PathReach::device) return refuse(path, " (a device name)");
  // A share no root names is not looked at: the look alone would have this host log on to the
  // server the request names.
  if (form.reach == PathReach::share &&
      std::none_of(roots_.begin(), roots_.end(),
                   [&](const Root& root) { return !root.share.empty() && same_name(text::host_path(root.share), text::host_path(form.share)); }))
    return refuse(path, " (on a share)");
  const auto resolved = resolved_path(text::host_path(path));
  if (!resolved) return refuse(path, " (which cannot be resolved)");
  for (const Root& root : roots_)
    if (lies_under(*resolved, root.resolved)) return true;
  const std::string found = text::path_text(*resolved);
  return refuse(path, found == path ? std::string() : ", found as " + text::debug_quoted(found) + ",");
}

std::vector<std::string> DiskRoots::share_roots() const {
  std::vector<std::string> shares;
  for (const Root& root : roots_)
    if (!root.share.empty()) shares.push_back(root.text);
  return shares;
}

std::string DiskRoots::roots_text() const {
  std::string text;
  for (const Root& root : roots_) {
    if (!text.empty()) text += ", ";
    text += text::debug_quoted(root.text);
  }
  return text;
}

ConfinedBackend::ConfinedBackend(std::shared_ptr<const DiskBackend> inner, DiskRoots roots)
    : inner_(std::move(inner)), roots_(std::move(roots)) {}

std::expected<std::unique_ptr<Disk>, DiskError> ConfinedBackend::open(std::string_view path, Access access) const {
  if (!roots_.admits(path)) return std::unexpected(DiskError::of_disk(DiskErrorKind::not_found, path_not_found));
  return inner_->open(path, access);
}

}  // namespace vdiskd::vdisk
