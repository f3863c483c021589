/*
 * Serves guest reads and extent queries by mapping disk offsets through the block allocation
 * table. A lookup turns an offset into a piece that reads as zeros, from this file or from the
 * parent; read(), stretch_at() and extent_at() walk such pieces until their range is covered or
 * the answer changes. File pieces are read through the view, so replayed log updates are included.
 * The metadata and the table must be set before any lookup, which dereferences bat_ unchecked.
 * Lookups also refill the table's page cache and the sector bitmap buffer, so even queries change
 * state.
 */
#include "platform/portable/vhdx/vhdx_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/portable/vhdx/vhdx_format.h"

namespace vdiskd::platform::portable::vhdx {

std::expected<Bat, Fault> Bat::create(const FileView& view, const Region& region, const Metadata& meta) {
  Bat bat(view, region);
  // A chunk is the run of payload blocks that one sector bitmap block describes; in the table its
  // payload entries are followed by one bitmap entry.
  bat.chunk_ratio_ = sectors_per_bitmap_block * meta.logical_sector_size / meta.block_size;
  bat.data_blocks_ = (meta.virtual_size + meta.block_size - 1) / meta.block_size;
  if (meta.has_parent) {
    const std::uint64_t chunks = (bat.data_blocks_ + bat.chunk_ratio_ - 1) / bat.chunk_ratio_;
    // With a parent the last chunk counts in full, because its bitmap entry comes after all its
    // payload slots: 129 blocks at ratio 128 need 2 * 129 = 258 entries.
    bat.entry_count_ = chunks * (bat.chunk_ratio_ + 1);
  } else {
    // Without a parent the table may stop at the last payload entry: 129 blocks at ratio 128 need
    // 129 + 128 / 128 = 130. Zero blocks are handled apart because data_blocks_ - 1 would wrap.
    bat.entry_count_ = bat.data_blocks_ == 0 ? 0 : bat.data_blocks_ + (bat.data_blocks_ - 1) / bat.chunk_ratio_;
  }
  if (bat.entry_count_ > region.length / 8) return std::unexpected(Fault::bat_corrupt);
  return bat;
}

std::expected<std::uint64_t, Error> Bat::payload_entry(std::uint64_t block) {
  if (block >= data_blocks_) return fail(Fault::range_outside_disk);
  // Skips the bitmap entries of earlier chunks: at ratio 128, block 127 is entry 127 but block 128
  // is entry 129.
  return entry(block + block / chunk_ratio_);
}

std::expected<std::uint64_t, Error> Bat::bitmap_entry(std::uint64_t chunk) {
  // The bitmap entry closes its chunk: at ratio 128, chunk 0 has entry 128 and chunk 1 has entry
  // 257.
  const std::uint64_t index = chunk * (chunk_ratio_ + 1) + chunk_ratio_;
  if (index >= entry_count_) return fail(Fault::sector_bitmap_corrupt);
  return entry(index);
}

std::expected<std::uint64_t, Error> Bat::entry(std::uint64_t index) {
  const std::uint64_t page_index = index / entries_per_page;
  // Made at the first look into the table: a disk asked only for its size never needs one.
  if (!cache_) cache_ = std::make_unique<std::array<Page, cached_pages>>();
  // Each page has just one possible slot, so pages 0 and 8 evict each other.
  Page& page = (*cache_)[page_index % cached_pages];
  if (page.index != page_index) {
    // The region is a whole number of MiB, so a page that starts inside it ends inside it.
    std::array<std::byte, entries_per_page * 8> bytes;
    page.index = ~std::uint64_t{0};
    if (auto r = view_->read(region_.offset + page_index * bytes.size(), bytes); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < entries_per_page; ++i) page.entries[i] = le64(bytes, i * 8);
    // Claimed only once the entries are filled; after a failed read the slot stays empty and the
    // next lookup reads again.
    page.index = page_index;
  }
  return page.entries[index % entries_per_page];
}

// view_ keeps a pointer to the member file_, which is declared before it and so is built first. A
// copied image would have a view into the original, hence the deleted copy operations.
VhdxImage::VhdxImage(File file, const Header& header)
    : file_(std::move(file)), view_(file_), header_(header) {}

void VhdxImage::set_parent(std::unique_ptr<Image> parent, ParentLocation location) {
  parent_ = std::move(parent);
  location_ = std::move(location);
}

DiskType VhdxImage::disk_type() const {
  if (meta_.has_parent) return DiskType::differencing;
  return meta_.leave_block_allocated ? DiskType::fixed : DiskType::dynamic;
}

// A fixed disk reports 0 here, yet lookups still go through its blocks using meta_.block_size.
std::uint32_t VhdxImage::block_size() const { return disk_type() == DiskType::fixed ? 0 : meta_.block_size; }

std::expected<VhdxImage::Piece, Error> VhdxImage::piece_at(std::uint64_t offset, std::uint64_t max_length) {
  const std::uint64_t bs = meta_.block_size;
  const std::uint64_t block = offset / bs, in_block = offset % bs;
  Piece piece;
  // A piece never crosses a block: with 32 MiB blocks, offset 33 MiB is 1 MiB into block 1 and
  // yields at most 31 MiB.
  piece.length = std::min(max_length, bs - in_block);
  auto entry = bat_->payload_entry(block);
  if (!entry) return std::unexpected(entry.error());
  const auto state = static_cast<PayloadState>(*entry & bat_state_mask);
  const std::uint64_t block_offset = *entry & bat_offset_mask;
  // Checks piece.length as it stands at the call, so the partially present case must shorten the
  // piece first.
  auto present_at = [&](std::uint64_t at) -> std::expected<Piece, Error> {
    // The offset is the file's word: a sum past 2^64 would wrap to other bytes of the file.
    if (block_offset < MiB || at > ~std::uint64_t{0} - block_offset || !view_.contains(block_offset + at, piece.length))
      return fail(Fault::bat_corrupt);
    piece.kind = Piece::Kind::file;
    piece.file_offset = block_offset + at;
    return piece;
  };
  switch (state) {
    case PayloadState::fully_present:
      return present_at(in_block);
    case PayloadState::not_present:
      piece.kind = meta_.has_parent ? Piece::Kind::parent : Piece::Kind::zero;
      return piece;
    case PayloadState::undefined:
    case PayloadState::zero:
    case PayloadState::unmapped:
      // A differencing disk's zeroed or unmapped block hides the parent's data: it reads as zeros.
      piece.kind = Piece::Kind::zero;
      return piece;
    case PayloadState::partially_present: {
      if (!meta_.has_parent) return fail(Fault::bat_corrupt);
      const std::uint64_t chunk = block / bat_->chunk_ratio();
      auto bitmap = bat_->bitmap_entry(chunk);
      if (!bitmap) return std::unexpected(bitmap.error());
      const std::uint64_t bitmap_offset = *bitmap & bat_offset_mask;
      // Requiring the whole bitmap block to be in the view also covers the smaller read of one
      // block's share below.
      if ((*bitmap & bat_state_mask) != sector_bitmap_present || bitmap_offset < MiB ||
          !view_.contains(bitmap_offset, sector_bitmap_block_size))
        return fail(Fault::sector_bitmap_corrupt);
      // Bits are LSB first, one per logical sector of the chunk; 1 = this file, 0 = the parent.
      // The block's share of the bitmap (at most 64 KiB) is kept while reads stay in the block.
      const std::uint64_t lss = meta_.logical_sector_size;
      const std::uint64_t sectors_per_block = bs / lss;
      if (bitmap_block_ != block) {
        // For 32 MiB blocks and 512-byte sectors each block owns 65536 bits, or 8192 bytes; at
        // ratio 128, block 130 is third in its chunk and starts at byte 16384.
        const std::uint64_t first_byte = (block % bat_->chunk_ratio()) * sectors_per_block / 8;
        bitmap_.resize(static_cast<std::size_t>(sectors_per_block / 8));
        // The read fills bitmap_ in place, so the old block's claim is dropped first; otherwise a
        // failed read could leave wrong bits that a later lookup would trust.
        bitmap_block_ = ~std::uint64_t{0};
        if (auto r = view_.read(bitmap_offset + first_byte, bitmap_); !r) return std::unexpected(r.error());
        bitmap_block_ = block;
      }
      auto bit = [&](std::uint64_t sector) {
        return (static_cast<unsigned>(bitmap_[sector / 8]) >> (sector % 8)) & 1u;
      };
      const std::uint64_t end_in_block = in_block + piece.length;
      const std::uint64_t first_sector = in_block / lss, last_sector = (end_in_block - 1) / lss;
      const unsigned value = bit(first_sector);
      std::uint64_t sector = first_sector + 1;
      while (sector <= last_sector && bit(sector) == value) ++sector;
      // Cuts the piece where the bit changes. With 512-byte sectors, in_block 1000 and length
      // 3000, the scan starts at sector 1; if sector 4 is the first to differ, the length becomes
      // 2048 - 1000 = 1048. Without a change the requested end wins over the sector's end.
      piece.length = std::min(end_in_block, sector * lss) - in_block;
      if (value) return present_at(in_block);
      piece.kind = Piece::Kind::parent;
      return piece;
    }
  }
  // Reached when the state bits match none of the cases above.
  return fail(Fault::bat_corrupt);
}

std::expected<VhdxImage::Piece, Error> VhdxImage::joined_piece_at(std::uint64_t offset,
                                                                  std::uint64_t max_length) {
  auto piece = piece_at(offset, max_length);
  if (!piece) return piece;
  // Consecutive stretches that continue each other in the file become one read.
  while (piece->kind == Piece::Kind::file && piece->length < max_length) {
    auto next = piece_at(offset + piece->length, max_length - piece->length);
    if (!next) return next;
    // A piece that does not continue the run is dropped here and looked up again when the caller
    // gets to it.
    if (next->kind != Piece::Kind::file || next->file_offset != piece->file_offset + piece->length) break;
    piece->length += next->length;
  }
  return piece;
}

std::expected<void, Error> VhdxImage::read_parent(std::uint64_t offset, std::span<std::byte> out) {
  if (!parent_) return fail(Fault::parent_not_opened);
  // A child larger than its parent sees zeros past the parent's end.
  const std::uint64_t parent_size = parent_->virtual_size();
  std::size_t inside = 0;
  // For a 10 MiB parent, 4 MiB read at 8 MiB takes 2 MiB from the parent and zeros the rest.
  if (offset < parent_size) inside = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), parent_size - offset));
  if (inside > 0)
    if (auto r = parent_->read(offset, out.first(inside)); !r) return r;
  if (inside < out.size()) std::memset(out.data() + inside, 0, out.size() - inside);
  return {};
}

std::expected<void, Error> VhdxImage::read(std::uint64_t offset, std::span<std::byte> out) {
  // Subtracting instead of adding keeps a huge offset from wrapping past the check. An empty read
  // exactly at the disk's end succeeds.
  if (offset > meta_.virtual_size || out.size() > meta_.virtual_size - offset)
    return fail(Fault::range_outside_disk);
  std::size_t done = 0;
  while (done < out.size()) {
    // The piece is never longer than what is left, so dest stays inside out. On a later failure
    // the bytes already delivered remain in out.
    auto piece = joined_piece_at(offset + done, out.size() - done);
    if (!piece) return std::unexpected(piece.error());
    auto dest = out.subspan(done, static_cast<std::size_t>(piece->length));
    switch (piece->kind) {
      case Piece::Kind::zero:
        std::memset(dest.data(), 0, dest.size());
        break;
      case Piece::Kind::file:
        if (auto r = view_.read(piece->file_offset, dest); !r) return r;
        break;
      case Piece::Kind::parent:
        if (auto r = read_parent(offset + done, dest); !r) return r;
        break;
    }
    done += dest.size();
  }
  return {};
}

std::expected<vdisk::GuestStretch, Error> VhdxImage::stretch_at(std::uint64_t offset, std::uint64_t max_length) {
  auto piece = joined_piece_at(offset, max_length);
  if (!piece) return vdisk::GuestStretch{vdisk::GuestStretch::Kind::copied, max_length};  // read() reports the fault
  switch (piece->kind) {
    case Piece::Kind::zero:
      return vdisk::GuestStretch{vdisk::GuestStretch::Kind::zero, piece->length};
    case Piece::Kind::file:
      // A replayed log's updates exist only in memory, laid over the file's bytes by reads.
      if (view_.has_overlay()) return vdisk::GuestStretch{vdisk::GuestStretch::Kind::copied, piece->length};
      return file_stretch(file_, piece->file_offset, piece->length);
    case Piece::Kind::parent:
      // Parent and child share guest offsets, so the offset passes through unchanged.
      return parent_stretch(parent_.get(), offset, piece->length);
  }
  return vdisk::GuestStretch{vdisk::GuestStretch::Kind::copied, max_length};
}

std::expected<Extent, Error> VhdxImage::parent_extent(std::uint64_t offset, std::uint64_t max_length) {
  // Without the parent nothing is known: the stretch may hold data.
  if (!parent_) return Extent{max_length, false};
  const std::uint64_t parent_size = parent_->virtual_size();
  // Past the parent's end the child reads zeros, in step with read_parent().
  if (offset >= parent_size) return Extent{max_length, true};
  auto extent = parent_->extent_at(offset, std::min(max_length, parent_size - offset));
  if (!extent) return extent;
  // An empty answer is turned into possible data for the whole stretch, since a zero length would
  // keep the loop in extent_at() from advancing.
  if (extent->length == 0) return Extent{max_length, false};
  return extent;
}

// Joins pieces while their zero flag agrees, wherever they come from: two zero blocks of 32 MiB
// before a file block give 64 MiB of zeros, and file data joins parent data. At or past the disk's
// end the length is 0, not an error.
std::expected<Extent, Error> VhdxImage::extent_at(std::uint64_t offset, std::uint64_t max_length) {
  if (offset >= meta_.virtual_size) return Extent{0, false};
  const std::uint64_t limit = std::min(max_length, meta_.virtual_size - offset);
  Extent result;
  bool first = true;
  while (result.length < limit) {
    const std::uint64_t at = offset + result.length;
    auto piece = piece_at(at, limit - result.length);
    if (!piece) return std::unexpected(piece.error());
    Extent part{piece->length, piece->kind == Piece::Kind::zero};
    if (piece->kind == Piece::Kind::parent) {
      auto p = parent_extent(at, piece->length);
      if (!p) return p;
      // The parent may answer for less than the piece; the next round then asks again from where
      // that answer ended.
      part = *p;
    }
    if (first) {
      result.zero = part.zero;
      first = false;
    } else if (part.zero != result.zero) {
      break;
    }
    result.length += part.length;
  }
  return result;
}

}  // namespace vdiskd::platform::portable::vhdx
