/*
 * Maps guest offsets of a VHD to places in its file, to zeros or to the parent image, and answers
 * reads, extents and stretches from that map. piece_at finds the source of one stretch through the
 * block table and, for a differencing disk, the sector bitmap; joined_piece_at merges neighbours,
 * and read, stretch_at and extent_at act on the result. The table and the bitmap each keep one
 * window of the file in memory. Even a query may replace those windows, and there is no locking
 * here, so calls on one image must not overlap.
 */
#include "platform/portable/vhd/vhd_image.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "platform/portable/vhd/vhd_format.h"

namespace vdiskd::platform::portable::vhd {

std::expected<void, Error> SectorBitmap::load(const File& file, std::uint64_t bitmap_offset,
                                              std::uint32_t bitmap_size, std::uint32_t window) {
  if (cached_offset_ == bitmap_offset && cached_window_ == window) return {};
  // Marks the cache empty before the read, since a failed read may leave bits_ partly overwritten.
  // No real bitmap offset equals this value: they are 32-bit sector numbers times 512.
  cached_offset_ = ~std::uint64_t{0};
  // The whole window at once: sequential reads through a block then cost one read of its bitmap.
  const std::uint32_t bytes = std::min(window_bytes, bitmap_size - window * window_bytes);
  // A short bitmap fills only the front of bits_: a 2 MiB block has 4096 sectors, so 512 bytes are
  // read and the rest is stale.
  auto out = std::as_writable_bytes(std::span(bits_)).first(bytes);
  if (auto r = file.read_exact(bitmap_offset + std::uint64_t{window} * window_bytes, out); !r)
    return std::unexpected(r.error());
  cached_offset_ = bitmap_offset;
  cached_window_ = window;
  return {};
}

// The run ends with its window even if the next window goes on with the same bit; joined_piece_at
// then asks again from there. Sector 32770 is bit 2 of window 1, so it is read from byte 0 with
// mask 0x20.
std::expected<SectorRun, Error> SectorBitmap::run_at(const File& file, std::uint64_t bitmap_offset,
                                                     std::uint32_t bitmap_size, std::uint32_t sector,
                                                     std::uint32_t max_sectors) {
  const std::uint32_t window = sector / window_sectors;
  std::uint32_t first = sector % window_sectors;
  // Added in 64 bits so that a large max_sectors cannot wrap before it is cut to the window.
  const std::uint32_t last = std::min<std::uint64_t>(std::uint64_t{first} + max_sectors, window_sectors) - 1;
  if (auto r = load(file, bitmap_offset, bitmap_size, window); !r) return std::unexpected(r.error());

  auto bit = [&](std::uint32_t s) { return (bits_[s / 8] & (0x80u >> (s % 8))) != 0; };
  SectorRun run{bit(first), 0};
  const std::uint8_t same = run.present ? 0xFF : 0x00;
  std::uint32_t s = first;
  while (s <= last) {
    // Takes eight sectors in one step when the whole byte lies in the range and matches; the
    // ragged ends go bit by bit.
    if (s % 8 == 0 && s + 7 <= last && bits_[s / 8] == same) {
      s += 8;
    } else if (bit(s) == run.present) {
      ++s;
    } else {
      break;
    }
  }
  run.count = s - first;
  return run;
}

// Block 3000 is on page 2, which starts at entry 2048, so its entry is number 952 of the page, at
// byte 3808. A last page may be partly filled, which is why block must be below entries_.
std::expected<std::uint32_t, Error> BlockTable::entry(const File& file, std::uint32_t block) {
  const std::uint32_t page = block / page_entries;
  if (page != cached_page_) {
    const std::uint32_t first = page * page_entries;
    const std::uint32_t count = std::min(page_entries, entries_ - first);
    // Forgets the old page first, so a failed read is not taken for a hit next time. Page numbers
    // stop at 0xFFFFFFFF / 1024, far below this marker.
    cached_page_ = 0xFFFFFFFF;
    auto bytes = std::span(page_).first(std::size_t{count} * 4);
    if (auto r = file.read_exact(table_offset_ + std::uint64_t{first} * 4, bytes); !r)
      return std::unexpected(r.error());
    cached_page_ = page;
  }
  return be32(page_, std::size_t{block % page_entries} * 4);
}

VhdImage::VhdImage(File file, const Footer& footer, std::optional<DynamicHeader> header,
                   std::unique_ptr<Image> parent, std::optional<ParentLocation> parent_location)
    : file_(std::move(file)),
      footer_(footer),
      header_(std::move(header)),
      parent_(std::move(parent)),
      parent_location_(std::move(parent_location)) {
  // Uses the member, because the parameter has been moved from. table_ exists exactly when header_
  // does, and piece_at relies on that.
  if (header_) table_.emplace(header_->table_offset, header_->max_table_entries);
}

DiskType VhdImage::disk_type() const {
  switch (footer_.disk_type) {
    case disk_type_dynamic:
      return DiskType::dynamic;
    case disk_type_differencing:
      return DiskType::differencing;
    default:
      return DiskType::fixed;
  }
}

// Finds one source for the start of the range and cuts the length where that source may change: at
// the end of the block, or of the bitmap run. A fixed disk has no header, and its guest offsets
// are file offsets.
std::expected<VhdImage::Piece, Error> VhdImage::piece_at(std::uint64_t offset, std::uint64_t max_length) {
  if (!header_) return Piece{Source::file, max_length, offset};

  const std::uint64_t block_size = header_->block_size;
  // Fits 32 bits: max_virtual_size divided by the smallest block, 512 bytes, is 4278190080.
  const auto block = static_cast<std::uint32_t>(offset / block_size);
  const std::uint64_t in_block = offset % block_size;
  const std::uint64_t length = std::min(max_length, block_size - in_block);
  const bool differencing = footer_.disk_type == disk_type_differencing;

  auto entry = table_->entry(file_, block);
  if (!entry) return std::unexpected(entry.error());
  if (*entry == unused_block) return Piece{differencing ? Source::parent : Source::zero, length, 0};

  const std::uint64_t bitmap_offset = std::uint64_t{*entry} * sector_size;
  // The entry points at the bitmap and the data follows it. Entry 10 with a 512-byte bitmap puts
  // byte 100 of the block at 5120 + 512 + 100 = 5732.
  const std::uint64_t data_offset = bitmap_offset + header_->bitmap_size + in_block;
  if (!differencing) return Piece{Source::file, length, data_offset};

  // In a differencing disk each sector of an allocated block may still be the parent's.
  const auto sector = static_cast<std::uint32_t>(in_block / sector_size);
  // Counts the sectors the range touches, partial ones included: in_block 1000 and length 100 give
  // sector 1 and (1000 + 100 + 511) / 512 - 1 = 2 sectors.
  const auto sectors = static_cast<std::uint32_t>((in_block + length + sector_size - 1) / sector_size - sector);
  if (!file_.contains(bitmap_offset, header_->bitmap_size)) return fail(Fault::block_out_of_file);
  auto run = bitmap_.run_at(file_, bitmap_offset, header_->bitmap_size, sector, sectors);
  if (!run) return std::unexpected(run.error());
  // Turns the run back into bytes from in_block. In the example above, a run of one sector ends at
  // 1024, so the piece is 24 bytes long.
  const std::uint64_t run_end = (std::uint64_t{sector} + run->count) * sector_size;
  const std::uint64_t run_length = std::min(length, run_end - in_block);
  return Piece{run->present ? Source::file : Source::parent, run_length, data_offset};
}

std::expected<void, Error> VhdImage::read_piece(const Piece& piece, std::uint64_t offset,
                                                std::span<std::byte> out) {
  switch (piece.source) {
    case Source::zero:
      std::memset(out.data(), 0, out.size());
      return {};
    case Source::file:
      // Table entries are taken from the disk as they are, so a block's place is first checked
      // against the file here.
      if (!file_.contains(piece.file_offset, out.size())) return fail(Fault::block_out_of_file);
      return file_.read_exact(piece.file_offset, out);
    case Source::parent: {
      if (!parent_) return fail(Fault::parent_not_opened);
      // A parent smaller than its child has nothing past its end: that reads as zeros.
      const std::uint64_t parent_size = parent_->virtual_size();
      const std::uint64_t from_parent = offset < parent_size ? std::min<std::uint64_t>(out.size(), parent_size - offset) : 0;
      if (from_parent > 0)
        if (auto r = parent_->read(offset, out.first(from_parent)); !r) return std::unexpected(r.error());
      std::memset(out.data() + from_parent, 0, out.size() - from_parent);
      return {};
    }
  }
  return {};
}

std::expected<VhdImage::Piece, Error> VhdImage::joined_piece_at(std::uint64_t offset,
                                                                std::uint64_t max_length) {
  auto piece = piece_at(offset, max_length);
  if (!piece) return piece;
  // Stretches of one source that follow each other are served by one call: one pread for
  // contiguous file data, one call to the parent for a run of its sectors.
  while (piece->length < max_length) {
    auto next = piece_at(offset + piece->length, max_length - piece->length);
    if (!next) return next;
    // File pieces must also touch in the file. Zero and parent pieces need only the same source,
    // as they are addressed by guest offset.
    const bool joins = next->source == piece->source &&
                       (piece->source != Source::file || next->file_offset == piece->file_offset + piece->length);
    if (!joins) break;
    piece->length += next->length;
  }
  return piece;
}

std::expected<void, Error> VhdImage::read(std::uint64_t offset, std::span<std::byte> out) {
  // Subtracts instead of adding, so a huge offset cannot wrap around and pass. An empty read at
  // the very end of the disk is allowed.
  if (offset > virtual_size() || out.size() > virtual_size() - offset) return fail(Fault::range_outside_disk);
  std::uint64_t done = 0;
  while (done < out.size()) {
    // Each piece is at least one byte long here, so the loop moves on. If a later piece fails, the
    // front of out has already been written.
    auto piece = joined_piece_at(offset + done, out.size() - done);
    if (!piece) return std::unexpected(piece.error());
    if (auto r = read_piece(*piece, offset + done, out.subspan(done, piece->length)); !r) return r;
    done += piece->length;
  }
  return {};
}

std::expected<vdisk::GuestStretch, Error> VhdImage::stretch_at(std::uint64_t offset, std::uint64_t max_length) {
  auto piece = joined_piece_at(offset, max_length);
  if (!piece) return vdisk::GuestStretch{vdisk::GuestStretch::Kind::copied, max_length};  // read() reports the fault
  switch (piece->source) {
    case Source::zero:
      return vdisk::GuestStretch{vdisk::GuestStretch::Kind::zero, piece->length};
    case Source::file:
      return file_stretch(file_, piece->file_offset, piece->length);
    case Source::parent:
      return parent_stretch(parent_.get(), offset, piece->length);
  }
  return vdisk::GuestStretch{vdisk::GuestStretch::Kind::copied, max_length};
}

std::expected<Extent, Error> VhdImage::parent_extent(std::uint64_t offset, std::uint64_t max_length) {
  if (!parent_) return fail(Fault::parent_not_opened);
  const std::uint64_t parent_size = parent_->virtual_size();
  // Past the parent's end the child reads zeros, as in read_piece. A range that crosses the end is
  // cut there, and the loop in extent_at comes back for the rest.
  if (offset >= parent_size) return Extent{max_length, true};
  return parent_->extent_at(offset, std::min(max_length, parent_size - offset));
}

std::expected<Extent, Error> VhdImage::extent_at(std::uint64_t offset, std::uint64_t max_length) {
  if (offset >= virtual_size()) return Extent{};
  const std::uint64_t limit = std::min(max_length, virtual_size() - offset);
  if (limit == 0) return Extent{};
  if (!header_) return Extent{limit, false};

  // Empty until the first part sets the kind; the stretch grows while later parts have the same
  // kind and stops at the first that differs.
  std::optional<bool> zero;
  std::uint64_t total = 0;
  while (total < limit) {
    auto piece = joined_piece_at(offset + total, limit - total);
    if (!piece) return std::unexpected(piece.error());
    Extent part{piece->length, piece->source == Source::zero};
    if (piece->source == Source::parent) {
      auto e = parent_extent(offset + total, piece->length);
      if (!e) return std::unexpected(e.error());
      if (e->length == 0) break;  // a parent that cannot say more ends the stretch here
      part = *e;
    }
    if (zero && *zero != part.zero) break;
    zero = part.zero;
    total += part.length;
  }
  return Extent{total, zero.value_or(false)};
}

}  // namespace vdiskd::platform::portable::vhd
