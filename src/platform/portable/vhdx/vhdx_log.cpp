#include "platform/portable/vhdx/vhdx_log.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/portable/vhdx/crc32c.h"
#include "platform/portable/vhdx/vhdx_format.h"

namespace vdiskd::platform::portable::vhdx {
namespace {

struct Descriptor {
  bool zero = false;
  std::uint64_t file_offset = 0;
  std::uint64_t zero_length = 0;
  std::uint64_t data_sector = 0;  // sector index inside the log, data descriptors only
  std::array<std::byte, 8> leading{};
  std::array<std::byte, 4> trailing{};
};

struct Entry {
  std::uint64_t position = 0;  // sector index inside the log
  std::uint64_t sectors = 0;
  std::uint64_t tail = 0;      // sector index
  std::uint64_t sequence = 0;
  std::uint64_t flushed_file_offset = 0;
  std::uint64_t last_file_offset = 0;
  std::vector<Descriptor> descriptors;
};

class LogScan {
 public:
  LogScan(std::span<const std::byte> log, const Guid& guid)
      : log_(log), guid_(guid), count_(log.size() / log_sector_size), checksum_budget_(2 * log.size()) {}

  // True once the entries' checksums would have cost more than the budget allows.
  bool over_budget() const { return over_budget_; }

  std::uint64_t sector_count() const { return count_; }

  std::span<const std::byte> sector(std::uint64_t index) const {
    return log_.subspan((index % count_) * log_sector_size, log_sector_size);
  }

  // The entry that starts at a sector, when it is whole and valid. Its checksum is computed
  // only when `verify` (an entry found valid before is taken again without it).
  std::optional<Entry> entry_at(std::uint64_t position, bool verify = true) {
    auto head = sector(position);
    if (!signature_is(head, 0, "loge", 4)) return std::nullopt;
    if (guid_at(head, log_field::log_guid) != guid_) return std::nullopt;
    const std::uint64_t length = le32(head, log_field::entry_length);
    const std::uint64_t tail = le32(head, log_field::tail);
    const std::uint64_t count = le32(head, log_field::descriptor_count);
    if (length == 0 || length % log_sector_size != 0 || length > log_.size()) return std::nullopt;
    if (tail % log_sector_size != 0 || tail >= log_.size()) return std::nullopt;
    const std::uint64_t sectors = length / log_sector_size;
    const std::uint64_t descriptor_sectors =
        (log_entry_header_size + count * log_descriptor_size + log_sector_size - 1) / log_sector_size;
    if (descriptor_sectors > sectors) return std::nullopt;

    if (verify) {
      // The entries of one log do not overlap, so their checksums together cover the log at
      // most once; a log whose heads claim more than twice that is refused, not checked.
      if (over_budget_ || length > checksum_budget_) {
        over_budget_ = true;
        return std::nullopt;
      }
      checksum_budget_ -= length;
      // The checksum covers the whole entry with its own field zeroed; an entry may wrap.
      std::array<std::byte, log_sector_size> first;
      std::memcpy(first.data(), head.data(), first.size());
      std::memset(first.data() + log_field::checksum, 0, 4);
      std::uint32_t crc = crc32c(first);
      for (std::uint64_t i = 1; i < sectors; ++i) crc = crc32c(sector(position + i), crc);
      if (crc != le32(head, log_field::checksum)) return std::nullopt;
    }

    Entry entry;
    entry.position = position;
    entry.sectors = sectors;
    entry.tail = tail / log_sector_size;
    entry.sequence = le64(head, log_field::sequence_number);
    entry.flushed_file_offset = le64(head, log_field::flushed_file_offset);
    entry.last_file_offset = le64(head, log_field::last_file_offset);
    std::uint64_t next_data = descriptor_sectors;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = log_entry_header_size + i * log_descriptor_size;
      auto d = sector(position + at / log_sector_size).subspan(at % log_sector_size, log_descriptor_size);
      Descriptor desc;
      desc.file_offset = le64(d, 16);
      if (le64(d, 24) != entry.sequence || desc.file_offset % log_sector_size != 0) return std::nullopt;
      if (signature_is(d, 0, "zero", 4)) {
        desc.zero = true;
        desc.zero_length = le64(d, 8);
        if (desc.zero_length % log_sector_size != 0) return std::nullopt;
      } else if (signature_is(d, 0, "desc", 4)) {
        if (next_data >= sectors) return std::nullopt;
        auto data = sector(position + next_data);
        if (!signature_is(data, 0, "data", 4)) return std::nullopt;
        const std::uint64_t sequence = static_cast<std::uint64_t>(le32(data, 4)) << 32 | le32(data, 4092);
        if (sequence != entry.sequence) return std::nullopt;
        desc.data_sector = (position + next_data) % count_;
        std::memcpy(desc.trailing.data(), d.data() + 4, 4);
        std::memcpy(desc.leading.data(), d.data() + 8, 8);
        ++next_data;
      } else {
        return std::nullopt;
      }
      entry.descriptors.push_back(desc);
    }
    if (next_data != sectors) return std::nullopt;
    return entry;
  }

 private:
  std::span<const std::byte> log_;
  Guid guid_;
  std::uint64_t count_;
  std::uint64_t checksum_budget_;
  bool over_budget_ = false;
};

}  // namespace

std::expected<LogOverlay, Fault> replay_log(const File& file, const LogPlace& place) {
  if (place.length == 0 || place.length % MiB != 0 || place.length > max_replayed_log_length)
    return std::unexpected(Fault::log_unreplayable);
  std::vector<std::byte> log(place.length);
  if (!file.read_exact(place.offset, log)) return std::unexpected(Fault::log_unreplayable);

  LogScan scan(log, place.log_guid);
  const std::uint64_t count = scan.sector_count();
  // Every position is parsed (and its checksum computed) at most once; chains then walk the
  // remembered entries. Only the heads' facts are kept while searching.
  struct Known {
    bool parsed = false;
    bool valid = false;
    std::uint64_t sectors = 0, sequence = 0, tail = 0;
  };
  std::vector<Known> known(count);
  auto probe = [&](std::uint64_t position) -> const Known& {
    Known& k = known[position];
    if (!k.parsed) {
      k.parsed = true;
      if (auto e = scan.entry_at(position)) k = Known{true, true, e->sectors, e->sequence, e->tail};
    }
    return k;
  };
  // An entry reached as the continuation of a chain only starts a shorter chain with the same
  // head, which cannot win, so it is not tried as a start again.
  std::vector<bool> visited(count, false);
  std::vector<std::uint64_t> best;  // positions, tail first
  std::uint64_t best_head_sequence = 0;
  std::vector<std::uint64_t> chain;
  for (std::uint64_t start = 0; start < count; ++start) {
    if (visited[start] || !probe(start).valid) continue;
    chain.assign(1, start);
    visited[start] = true;
    std::uint64_t covered = known[start].sectors;
    while (covered < count) {
      const Known& last = known[chain.back()];
      const std::uint64_t next_position = (chain.back() + last.sectors) % count;
      const Known& next = probe(next_position);
      if (!next.valid || next.sequence != last.sequence + 1 || covered + next.sectors > count) break;
      covered += next.sectors;
      visited[next_position] = true;
      chain.push_back(next_position);
    }
    // The head's tail must be an entry of the chain: replay runs from there to the head.
    const Known& head = known[chain.back()];
    auto from = std::find(chain.begin(), chain.end(), head.tail);
    if (from == chain.end()) continue;
    if (!best.empty() && best_head_sequence >= head.sequence) continue;
    best.assign(from, chain.end());
    best_head_sequence = head.sequence;
  }
  if (scan.over_budget()) return std::unexpected(Fault::log_unreplayable);
  // A writer names a new log in the header before it writes the log's first entry, and
  // changes nothing in place before an entry is whole: without one there is nothing to replay
  // (a writer at work, or one that stopped before its first entry was written).
  if (best.empty()) return LogOverlay{};

  std::vector<Entry> entries;
  std::size_t descriptors = 0;
  for (std::uint64_t position : best) {
    auto entry = scan.entry_at(position, false);
    if (!entry) return std::unexpected(Fault::log_unreplayable);
    descriptors += entry->descriptors.size();
    if (descriptors > max_replayed_descriptors) return std::unexpected(Fault::log_unreplayable);
    entries.push_back(std::move(*entry));
  }

  const Entry& head = entries.back();
  // A file shorter than the size the log knew to be stable has lost data the log relies on.
  if (!file.contains(0, head.flushed_file_offset)) return std::unexpected(Fault::log_unreplayable);
  LogOverlay overlay;
  for (const Entry& entry : entries) {
    for (const Descriptor& d : entry.descriptors) {
      if (d.zero) {
        if (d.zero_length > max_virtual_size || d.file_offset > max_virtual_size)
          return std::unexpected(Fault::log_unreplayable);
        overlay.write_zero(d.file_offset, d.zero_length);
      } else {
        if (d.file_offset > max_virtual_size) return std::unexpected(Fault::log_unreplayable);
        overlay.write_sector(d.file_offset, place.offset + d.data_sector * log_sector_size, entry.sequence, d.leading,
                             d.trailing);
      }
    }
  }
  if (head.last_file_offset > max_virtual_size) return std::unexpected(Fault::log_unreplayable);
  overlay.extend_to(head.last_file_offset);
  return overlay;
}

void LogOverlay::cut(std::uint64_t start, std::uint64_t end) {
  auto it = pieces_.lower_bound(start);
  if (it != pieces_.begin()) {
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
    if (!signature_is(sector, 0, "data", 4) ||
        (std::uint64_t{le32(sector, 4)} << 32 | le32(sector, log_sector_size - 4)) != piece.sequence)
      continue;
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
    inside = offset < now->size ? static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), now->size - offset)) : 0;
  }
  if (inside > 0)
    if (auto r = file_->read_exact(offset, out.first(inside)); !r) return r;
  if (inside < out.size()) std::memset(out.data() + inside, 0, out.size() - inside);
  return overlay_.apply(*file_, offset, out);
}

}  // namespace vdiskd::platform::portable::vhdx
