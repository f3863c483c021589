#include "vdisk/disk_check.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>


namespace vdiskd::vdisk {

namespace {

constexpr std::uint64_t sector = 512;

// The platform's code of a failure, "none" for text it gave that was not UTF-16. The system's
// message for it is part of the failure's text.
std::string code_of(const DiskError& error) {
  return error.kind == DiskErrorKind::undecodable_text ? "none" : std::to_string(error.code);
}

class Steps {
 public:
  void ok(std::string_view step, std::string_view found) {
    report_.lines += std::string(step) + ": ok, " + std::string(found) + " (code 0)\n";
  }
  void failed(std::string_view step, std::string_view why, std::string_view code) {
    report_.lines += std::string(step) + ": FAILED, " + std::string(why) + " (code " + std::string(code) + ")\n";
    report_.passed = false;
    ++failures_;
  }
  void failed(std::string_view step, const DiskError& error) { failed(step, to_text(error), code_of(error)); }
  void not_run(std::string_view step, std::string_view because) { failed(step, "not run: " + std::string(because), "none"); }

  DiskCheckReport finish() {
    report_.lines += report_.passed ? "every step passed\n"
                                    : std::to_string(failures_) + (failures_ == 1 ? " step" : " steps") + " failed\n";
    return std::move(report_);
  }

 private:
  DiskCheckReport report_;
  int failures_ = 0;
};

std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

// `length` bytes at `offset`, read through the reader as the content answers read them.
std::expected<std::uint64_t, DiskError> read_span(GuestReader& reader, std::uint64_t offset, std::uint64_t length) {
  if (auto moved = reader.seek(offset); !moved) return std::unexpected(moved.error());
  char buffer[sector];
  std::uint64_t got = 0;
  while (got < length) {
    auto n = reader.read(std::span<char>(buffer, static_cast<std::size_t>(std::min(length - got, sector))));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

void read_sector(Steps& steps, std::string_view step, GuestReader& reader, std::uint64_t offset, std::uint64_t length) {
  auto got = read_span(reader, offset, length);
  if (!got) return steps.failed(step, got.error());
  const std::string where = std::to_string(length) + " bytes at " + std::to_string(offset);
  if (*got != length)
    return steps.failed(step, "read " + std::to_string(*got) + " of " + where, "none");
  steps.ok(step, "read " + where);
}

}  // namespace

DiskCheckReport check_disk_steps(const DiskBackend& disks, std::string_view path, bool attaches) {
  Steps steps;
  auto opened = disks.open(path, Access::read_only);
  if (!opened) {
    steps.failed("open", opened.error());
    return steps.finish();
  }
  steps.ok("open", "read-only");
  std::unique_ptr<Disk> disk = std::move(*opened);

  std::optional<std::uint64_t> size;
  if (auto got = disk->virtual_size()) {
    size = *got;
    steps.ok("size", std::to_string(*got) + " bytes");
  } else {
    steps.failed("size", got.error());
  }

  if (auto parent = disk->parent_path()) {
    if (!*parent)
      steps.ok("parent", "none");
    else if (disk->parent_found() == false)
      steps.failed("parent", quoted(**parent) + " is the first of the paths searched for a parent that was not found",
                   "none");
    else
      steps.ok("parent", quoted(**parent));
  } else {
    steps.failed("parent", parent.error());
  }

  if (auto state = disk->tracking_state()) {
    steps.ok("change tracking", std::string(state->enabled ? "on" : "off") + ", newer changes " +
                                    (state->newer_changes ? "yes" : "no") + ", most recent id " +
                                    quoted(state->most_recent_id));
  } else {
    steps.failed("change tracking", state.error());
  }

  // What a full backup's changes since "*" answer: the ranges that may hold data.
  constexpr std::string_view allocated_step = "allocated ranges (changes since *)";
  if (!size) {
    steps.not_run(allocated_step, "the size is unknown");
  } else if (auto ranges = disk->allocated_ranges(0, *size)) {
    std::uint64_t bytes = 0;
    for (const auto& range : *ranges) bytes += range.length;
    const bool whole = ranges->size() == 1 && bytes == *size;
    steps.ok(allocated_step, std::to_string(ranges->size()) + " ranges, " + std::to_string(bytes) + " bytes" +
                                 (whole ? " (the whole disk)" : ""));
  } else {
    steps.failed(allocated_step, ranges.error());
  }

  const std::string_view reader_step = attaches ? "attach and physical path" : "guest reader";
  auto reader = disk->guest_reader();
  if (!reader) {
    steps.failed(reader_step, reader.error());
    steps.not_run("first sector", "no reader");
    steps.not_run("last sector", "no reader");
  } else {
    const auto device = (*reader)->device_path();
    const auto length = (*reader)->device_length();
    if (!device)
      steps.ok(reader_step, "reads the image file");
    else if (size && length && *length < *size - *size % sector)
      steps.failed(reader_step,
                   "attached read-only as " + quoted(*device) + ", but the device is " + std::to_string(*length) +
                       " bytes long (IOCTL_DISK_GET_LENGTH_INFO), short of the disk's size",
                   "none");
    else
      steps.ok(reader_step, "attached read-only as " + quoted(*device) +
                                (length ? ", " + std::to_string(*length) + " bytes long" : std::string()));
    if (!size) {
      steps.not_run("first sector", "the size is unknown");
      steps.not_run("last sector", "the size is unknown");
    } else {
      const std::uint64_t first = std::min(*size, sector);
      read_sector(steps, "first sector", **reader, 0, first);
      read_sector(steps, "last sector", **reader, *size - first, first);
    }
  }
  if (reader) reader->reset();  // the device first, then the disk with its attachment
  disk.reset();
  steps.ok("release", attaches ? "device closed, then the disk closed and detached" : "closed");
  return steps.finish();
}

}  // namespace vdiskd::vdisk
