#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/portable/image.h"
#include "platform/portable/vhd/vhd_image.h"
#include "platform/portable/vhdx/vhdx_image.h"
#include "text/host_path.h"

namespace vdiskd::platform::portable {

namespace {

// Every format the portable layer reads, in the order they are tried: a new format is a folder
// with its reader and one row here.
constexpr std::array<const ImageFormat*, 2> formats{&vhdx::format, &vhd::format};

// The opened file's format found by its content and its reader made, inside the chain.
std::expected<std::unique_ptr<Image>, Error> open_file_in_chain(File file, const std::filesystem::path& path,
                                                                ChainContext& chain);

}  // namespace

std::expected<std::unique_ptr<Image>, Error> open_image(const std::filesystem::path& path,
                                                        const OpenOptions& options) {
  ChainContext chain{options, {}};
  return open_image_in_chain(path, chain, true);
}

std::expected<std::unique_ptr<Image>, Error> open_image(File file, const std::filesystem::path& path,
                                                        const OpenOptions& options) {
  ChainContext chain{options, {}};
  return open_file_in_chain(std::move(file), path, chain);
}

std::expected<std::unique_ptr<Image>, Error> open_image_in_chain(
    const std::filesystem::path& path, ChainContext& chain, bool top) {
  auto file = File::open(path, top && chain.options.writable);
  if (!file) return std::unexpected(file.error());
  return open_file_in_chain(std::move(*file), path, chain);
}

namespace {

std::expected<std::unique_ptr<Image>, Error> open_file_in_chain(File file, const std::filesystem::path& path,
                                                                ChainContext& chain) {
  const FileIdentity identity = file.opened_identity();
  for (const FileIdentity& seen : chain.files)
    if (seen.inode == identity.inode && seen.device == identity.device)
      return fail(Fault::chain_cycle);
  if (chain.files.size() >= ChainContext::max_depth)
    return fail(Fault::chain_cycle);

  // The first bytes in one read: the VHDX signature, or a VHD's footer copy and dynamic header;
  // the last 512 only when a format that asks for them is tried. Not cleared: only what was read
  // is looked at.
  std::array<std::byte, probe_head_size> head;
  std::array<std::byte, 512> tail;
  const std::uint64_t size = file.size();
  if (size < 8) return fail(Fault::not_a_disk);
  Probe probe{std::span(head).first(static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()))), {}};
  if (auto r = file.read_exact(0, std::span(head).first(probe.head.size())); !r) return std::unexpected(r.error());
  bool tail_read = false;
  for (const ImageFormat* format : formats) {
    if (format->needs_tail && !tail_read && size >= tail.size()) {
      if (auto r = file.read_exact(size - tail.size(), tail); !r) return std::unexpected(r.error());
      probe.tail = tail;
      tail_read = true;
    }
    if (!format->probe(probe)) continue;
    chain.files.push_back(identity);
    auto image = format->open(std::move(file), path, chain, probe);
    chain.files.pop_back();
    return image;
  }
  return fail(Fault::not_a_disk);
}

}  // namespace

std::expected<vdisk::GuestStretch, Error> parent_stretch(Image* parent, std::uint64_t offset, std::uint64_t max_length) {
  if (parent == nullptr) return vdisk::GuestStretch{vdisk::GuestStretch::Kind::copied, max_length};
  const std::uint64_t size = parent->virtual_size();
  if (offset >= size) return vdisk::GuestStretch{vdisk::GuestStretch::Kind::zero, max_length};
  return parent->stretch_at(offset, std::min(max_length, size - offset));
}

vdisk::GuestStretch file_stretch(const File& file, std::uint64_t file_offset, std::uint64_t length) {
  if (file.handle() == no_file || !file.contains(file_offset, length))
    return vdisk::GuestStretch{vdisk::GuestStretch::Kind::copied, length};
  return vdisk::GuestStretch{vdisk::GuestStretch::Kind::file, length, file.handle(), file_offset};
}

std::expected<std::unique_ptr<Image>, Error> open_parent(
    const std::filesystem::path& child_path, std::span<const std::string> candidates,
    const std::function<bool(const Image&)>& identity_ok, ChainContext& chain,
    std::string& resolved_path) {
  bool outside_roots = false;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    std::string text = candidate;
    std::replace(text.begin(), text.end(), '\\', '/');
    std::filesystem::path p = text::host_path(text);
    std::filesystem::path full = p.is_absolute() ? p : child_path.parent_path() / p;
    full = full.lexically_normal();
    std::error_code ec;
    if (!std::filesystem::exists(text::system_path(full), ec)) continue;
    // Another stored path of the same parent may still lie inside.
    if (chain.options.roots && !chain.options.roots->admits(text::path_text(full))) {
      outside_roots = true;
      continue;
    }

    auto parent = open_image_in_chain(full, chain, false);
    if (!parent) {
      switch (parent.error().fault()) {
        case Fault::chain_cycle:
        case Fault::parent_not_found:
        case Fault::parent_mismatch:
        case Fault::parent_access_denied:
        case Fault::parent_damaged:
          return std::unexpected(parent.error());
        case Fault::file_not_found:
        case Fault::folder_not_found:
          // Gone between the look and the open: never report the child itself as missing.
          return fail(Fault::parent_not_found);
        case Fault::access_denied:
          return fail(Fault::parent_access_denied);
        default:
          return fail(Fault::parent_damaged);
      }
    }
    if (!identity_ok(**parent)) return fail(Fault::parent_mismatch);
    resolved_path = text::path_text(full);
    return parent;
  }
  return fail(outside_roots ? Fault::parent_outside_roots : Fault::parent_not_found);
}

std::expected<vdisk::RangeList, Error> allocated_ranges(Image& image) {
  vdisk::RangeList ranges;
  const std::uint64_t size = image.virtual_size();
  for (std::uint64_t at = 0; at < size;) {
    auto extent = image.extent_at(at, size - at);
    if (!extent) return std::unexpected(extent.error());
    if (extent->length == 0) break;
    if (!extent->zero) {
      if (!ranges.empty() && ranges.back().offset + ranges.back().length == at)
        ranges.back().length += extent->length;
      else
        ranges.push_back({at, extent->length});
    }
    at += extent->length;
  }
  return ranges;
}


vdisk::RangeList ranges_within(const vdisk::RangeList& all, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t span_end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  vdisk::RangeList ranges;
  auto it = std::upper_bound(all.begin(), all.end(), offset, [](std::uint64_t at, const vdisk::VirtualDiskChangeRange& r) {
    return at < r.offset + r.length;
  });
  for (; it != all.end() && it->offset < span_end; ++it) {
    const std::uint64_t start = std::max(it->offset, offset);
    const std::uint64_t end = std::min(it->offset + it->length, span_end);
    ranges.push_back({start, end - start});
  }
  return ranges;
}

}  // namespace vdiskd::platform::portable
