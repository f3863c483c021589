#include "platform/host_disks.h"

#include "platform/portable/portable_backend.h"
#ifdef _WIN32
#include "platform/virtdisk/virtdisk_backend.h"
#endif

namespace vdiskd::platform {

namespace {

const vdisk::DiskBackend& portable_disks() {
  static const portable::PortableBackend backend;
  return backend;
}

#ifdef _WIN32
const vdisk::DiskBackend& virtdisk_disks() {
  static const virtdisk::VirtDiskBackend backend(win32_api());
  return backend;
}
#endif

struct Choice {
  std::string_view name;
  const vdisk::DiskBackend& (*backend)();
};

// The first is the host's default.
constexpr Choice choices[] = {
#ifdef _WIN32
    {"virtdisk", virtdisk_disks},
#endif
    {"portable", portable_disks},
};

}  // namespace

const vdisk::DiskBackend& host_disks() { return choices[0].backend(); }

std::string_view host_disks_name() { return choices[0].name; }

const vdisk::DiskBackend* disks_named(std::optional<std::string_view> name) {
  if (!name) return &host_disks();
  for (const Choice& choice : choices)
    if (choice.name == *name) return &choice.backend();
  return nullptr;
}

std::shared_ptr<const vdisk::DiskBackend> confined_disks(std::optional<std::string_view> name,
                                                         const vdisk::DiskRoots& roots) {
  const vdisk::DiskBackend* disks = disks_named(name);
  if (!disks) return nullptr;
  // The process's own backend, not owned here.
  std::shared_ptr<const vdisk::DiskBackend> inner(std::shared_ptr<void>(), disks);
  if (!roots.confined()) return inner;
  // The portable readers open parents themselves, so theirs is a backend that knows the roots.
  if (disks == &portable_disks()) inner = std::make_shared<portable::PortableBackend>(roots);
#ifdef _WIN32
  // VirtDisk opens a path on a share only under a share the roots name.
  if (disks == &virtdisk_disks() && !roots.share_roots().empty()) {
    virtdisk::VirtDiskOptions options;
    options.unc_roots = roots.share_roots();
    inner = std::make_shared<virtdisk::VirtDiskBackend>(win32_api(), std::move(options));
  }
#endif
  return std::make_shared<vdisk::ConfinedBackend>(std::move(inner), roots);
}

std::optional<std::string> unavailable(const vdisk::DiskBackend& disks) {
#ifdef _WIN32
  if (&disks == &virtdisk_disks())
    if (const char* problem = win32_api().Unavailable()) return std::string(problem);
#else
  static_cast<void>(disks);
#endif
  return std::nullopt;
}

std::string disk_backend_names() {
  std::string out;
  for (const Choice& choice : choices) {
    if (!out.empty()) out += " or ";
    out += '"';
    out += choice.name;
    out += '"';
  }
  return out;
}

}  // namespace vdiskd::platform
