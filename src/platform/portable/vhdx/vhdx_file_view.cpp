/*
 * Presents the file as it would look with its log replayed, without writing to it. write_zero and
 * write_sector record the replayed ranges in pieces_, keyed by start offset; cut clears a range
 * first, so pieces do not overlap and a later write replaces an earlier one. FileView::read fills
 * the buffer from the file, zeroes what lies past its end, then has apply lay the pieces on top.
 */
#include "platform/portable/vhdx/vhdx_file_view.h"

#include <algorithm>
#include <cstring>

#include "platform/portable/vhdx/vhdx_format.h"

namespace vdiskd::platform::portable::vhdx {

// Removes [start, end) from the map, keeping what sticks out on either side of a zero run: cutting
// [4096, 8192) out of a run [0, 16384) leaves [0, 4096) and [8192, 16384).
void LogOverlay::cut(std::uint64_t start, std::uint64_t end) {
  auto it = pieces_.lower_bound(start);
  if (it != pieces_.begin()) {
    // The piece before lower_bound starts earlier but may still reach into the range.
    auto prev = std::prev(it);
    if (prev->second.end > start) it = prev;
  }
  while (it != pieces_.end() && it->first < end) {
    const std::uint64_t piece_start = it->first;
    Piece piece = it->second;
    it = pieces_.erase(it);
    // Pieces and cuts are 4 KiB aligned, so only zero runs are ever split; a data sector is
    // either wholly replaced or untouched.
    if (piece_start < start && piece.zero) {
      Piece left = piece;
      left.end = start;
      pieces_.emplace(piece_start, left);
    }
    if (piece.end > end && piece.zero) {
      pieces_.emplace(end, piece);
      // This piece reached past the end, so the ones after it start beyond the cut.
      break;
    }
  }
}

void LogOverlay::write_zero(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  cut(offset, offset + length);
  Piece piece;
  piece.end = offset + length;
  pieces_.emplace(offset, piece);
}

// Records where the data sector lies in the log, not its contents; apply reads them when they are
// needed. The leading and trailing bytes are kept here because the log's copy has other fields in
// their place.
void LogOverlay::write_sector(std::uint64_t offset, std::uint64_t data_sector_position, std::uint64_t sequence,
                              std::span<const std::byte, 8> leading, std::span<const std::byte, 4> trailing) {
  cut(offset, offset + log_sector_size);
  Piece piece;
  piece.end = offset + log_sector_size;
  piece.zero = false;
  piece.source = data_sector_position;
  piece.sequence = sequence;
  std::copy(leading.begin(), leading.end(), piece.leading.begin());
  std::copy(trailing.begin(), trailing.end(), piece.trailing.begin());
  pieces_.emplace(offset, piece);
}

std::expected<void, Error> LogOverlay::apply(const File& file, std::uint64_t offset,
                                             std::span<std::byte> out) const {
  if (pieces_.empty() || out.empty()) return {};
  const std::uint64_t end = offset + out.size();
  // Step back to the last piece that starts at or before the offset, as it may cover the first
  // bytes; if it ends earlier, the empty range check below skips it.
  auto it = pieces_.upper_bound(offset);
  if (it != pieces_.begin()) --it;
  std::array<std::byte, log_sector_size> sector;
  for (; it != pieces_.end() && it->first < end; ++it) {
    const Piece& piece = it->second;
    const std::uint64_t from = std::max(it->first, offset);
    const std::uint64_t to = std::min(piece.end, end);
    if (from >= to) continue;
    std::byte* dest = out.data() + (from - offset);
    if (piece.zero) {
      std::memset(dest, 0, to - from);
      continue;
    }
    if (auto r = file.read_exact(piece.source, sector); !r) return r;
    // The sector must still carry the signature and the recorded sequence number, whose high half
    // is at byte 4 and low half in the last 4 bytes. Otherwise the bytes already in the buffer
    // stay as they are.
    if (!signature_is(sector, 0, "data", 4) ||
        (std::uint64_t{le32(sector, 4)} << 32 | le32(sector, log_sector_size - 4)) != piece.sequence)
      continue;
    // Put back the 8 and 4 bytes that the signature and sequence number displaced, then copy just
    // the part asked for.
    std::copy(piece.leading.begin(), piece.leading.end(), sector.begin());
    std::copy(piece.trailing.begin(), piece.trailing.end(), sector.end() - 4);
    std::memcpy(dest, sector.data() + (from - it->first), to - from);
  }
  return {};
}

std::expected<void, Error> FileView::read(std::uint64_t offset, std::span<std::byte> out) const {
  if (!contains(offset, out.size())) return fail(Fault::end_of_file);
  std::size_t inside = out.size();
  if (!file_->contains(offset, out.size())) {
    // Part of it lies in a replayed log's extension past the file's end.
    auto now = file_->identity();
    if (!now) return std::unexpected(now.error());
    // With a file of 10240 bytes, a 4096-byte read at 8192 takes 2048 from the file and the rest
    // becomes zeros.
    inside = offset < now->size ? static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), now->size - offset)) : 0;
  }
  if (inside > 0)
    if (auto r = file_->read_exact(offset, out.first(inside)); !r) return r;
  if (inside < out.size()) std::memset(out.data() + inside, 0, out.size() - inside);
  // Must come last: replayed data takes precedence over both the file's bytes and the zeros.
  return overlay_.apply(*file_, offset, out);
}

}  // namespace vdiskd::platform::portable::vhdx
