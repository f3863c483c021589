#include "platform/portable/tracking/tracking_record.h"

#include <openssl/rand.h>
#include <xxhash.h>

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/portable/tracking/fingerprint.h"
#include "text/host_path.h"
#include "text/strings.h"

namespace vdiskd::platform::portable {

namespace {

constexpr char magic[8] = {'V', 'D', 'I', 'S', 'K', 'D', 'C', 'T'};
// Version 1 held unkeyed 64-bit fingerprints, which a guest could aim a write at. Such a record
// is refused like a damaged one: switching tracking off and on again starts a keyed one.
constexpr std::uint32_t format_version = 2;
constexpr std::size_t key_offset = 48;
constexpr std::size_t fixed_header_size = key_offset + fingerprint_key_size;
constexpr std::size_t fingerprint_bytes = 16;
constexpr std::size_t entry_size = 72;
constexpr std::size_t checksum_size = 8;
constexpr std::size_t copy_chunk = 1 << 20;

std::uint64_t header_size(std::size_t entries) { return fixed_header_size + entries * entry_size + checksum_size; }

void put_u32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}
void put_u64(std::byte* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}
std::uint32_t get_u32(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(p[i]);
  return v;
}
std::uint64_t get_u64(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(p[i]);
  return v;
}

// A table as it stands in the file: each fingerprint's low half, then its high half.
std::vector<std::byte> table_bytes(const std::vector<Fingerprint>& table) {
  std::vector<std::byte> raw(table.size() * fingerprint_bytes);
  for (std::size_t k = 0; k < table.size(); ++k) {
    put_u64(raw.data() + k * fingerprint_bytes, table[k].low);
    put_u64(raw.data() + k * fingerprint_bytes + 8, table[k].high);
  }
  return raw;
}

Error corrupt() { return Fault::tracking_record_corrupt; }

std::expected<std::string, Error> random_hex(const RandomSource& random, std::size_t bytes) {
  std::vector<std::byte> raw(bytes);
  if (auto r = random_bytes(random, raw); !r) return std::unexpected(r.error());
  std::string out;
  for (std::byte b : raw) text::append_hex_byte(out, std::to_integer<std::uint8_t>(b));
  return out;
}

// A writer killed between creating its temporary file and the rename leaves that file behind.
// Writers hold the record's lock, so under the lock every temporary file is such a leftover.
void remove_leftover_temporaries(const std::filesystem::path& record_path) {
  const std::string prefix = text::path_text(record_path.filename()) + ".tmp-";
  std::filesystem::path folder = record_path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(text::system_path(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = text::path_text(it->path().filename());
    if (name.starts_with(prefix)) remove_quietly(it->path());
  }
}

}  // namespace

std::filesystem::path tracking_record_path(const std::filesystem::path& disk_path) {
  std::filesystem::path p = disk_path;
  p += std::string(tracking_record_suffix);
  return p;
}

std::expected<std::optional<TrackingRecord>, Error> read_tracking_record(
    const std::filesystem::path& disk_path) {
  const auto path = tracking_record_path(disk_path);
  // The record must be the very file at its name: never one reached through a link planted
  // there, nor a device or pipe that would block the read.
  auto named = name_at(path);
  if (!named) return std::unexpected(named.error());
  if (named->kind == NameKind::absent) return std::optional<TrackingRecord>{};
  if (named->kind != NameKind::regular_file) return std::unexpected(corrupt());
  auto file = File::open(path, false);
  if (!file) return std::unexpected(file.error() == Fault::file_not_found ? corrupt() : file.error());
  auto seen = file->identity();
  if (!seen || seen->inode != named->inode || seen->device != named->device)
    return std::unexpected(corrupt());

  std::byte fixed[fixed_header_size];
  if (file->size() < header_size(0)) return std::unexpected(corrupt());
  if (auto r = file->read_exact(0, fixed); !r) return std::unexpected(corrupt());
  if (std::memcmp(fixed, magic, sizeof magic) != 0 || get_u32(fixed + 8) != format_version)
    return std::unexpected(corrupt());
  const std::uint32_t count = get_u32(fixed + 12);
  if (count > tracking_history_limit || header_size(count) > file->size()) return std::unexpected(corrupt());

  std::vector<std::byte> head(header_size(count));
  if (auto r = file->read_exact(0, head); !r) return std::unexpected(corrupt());
  const std::size_t body = head.size() - checksum_size;
  if (XXH3_64bits(head.data(), body) != get_u64(head.data() + body)) return std::unexpected(corrupt());

  TrackingRecord record{TrackingHeader{}, std::move(*file)};
  TrackingHeader& h = record.header;
  std::memcpy(h.session.data(), head.data() + 16, 16);
  h.block_size = get_u32(head.data() + 32);
  h.next_sequence = get_u64(head.data() + 40);
  std::memcpy(h.key.data(), head.data() + key_offset, h.key.size());
  if (h.block_size < 65536 || (h.block_size & (h.block_size - 1)) != 0) return std::unexpected(corrupt());
  std::uint64_t previous = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::byte* e = head.data() + fixed_header_size + i * entry_size;
    TrackingEntry entry;
    entry.sequence = get_u64(e);
    entry.virtual_size = get_u64(e + 8);
    entry.identity.size = get_u64(e + 16);
    entry.identity.mtime_ns = static_cast<std::int64_t>(get_u64(e + 24));
    entry.identity.inode = get_u64(e + 32);
    entry.identity.device = get_u64(e + 40);
    entry.block_count = get_u64(e + 48);
    entry.table_offset = get_u64(e + 56);
    entry.table_checksum = get_u64(e + 64);
    if (entry.sequence <= previous || entry.sequence >= h.next_sequence) return std::unexpected(corrupt());
    if (entry.block_count != block_count(entry.virtual_size, h.block_size) || entry.block_count > max_table_blocks)
      return std::unexpected(corrupt());
    if (entry.table_offset < head.size() || !record.file.contains(entry.table_offset, entry.block_count * fingerprint_bytes))
      return std::unexpected(corrupt());
    previous = entry.sequence;
    h.entries.push_back(entry);
  }
  return std::optional<TrackingRecord>(std::move(record));
}

std::expected<std::vector<Fingerprint>, Error> read_fingerprints(const TrackingRecord& record,
                                                                 const TrackingEntry& entry) {
  std::vector<Fingerprint> table(entry.block_count);
  std::vector<std::byte> raw(entry.block_count * fingerprint_bytes);
  if (auto r = record.file.read_exact(entry.table_offset, raw); !r) return std::unexpected(corrupt());
  if (XXH3_64bits(raw.data(), raw.size()) != entry.table_checksum) return std::unexpected(corrupt());
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = {get_u64(raw.data() + i * fingerprint_bytes), get_u64(raw.data() + i * fingerprint_bytes + 8)};
  return table;
}

std::expected<void, Error> write_tracking_record(const std::filesystem::path& disk_path,
                                                 const TrackingHeader& header,
                                                 const std::vector<EntryToWrite>& entries,
                                                 const RandomSource& random) {
  const auto record_path = tracking_record_path(disk_path);
  auto name = random_hex(random, 8);
  if (!name) return std::unexpected(name.error());
  remove_leftover_temporaries(record_path);
  std::filesystem::path tmp_path = record_path;
  tmp_path += ".tmp-" + *name;
  // The record holds the fingerprints' secret: no one but its owner reads it.
  auto created = NewFile::create(tmp_path);
  if (!created) return std::unexpected(created.error());
  NewFile& tmp = *created;

  // The header with every entry's place and checksum, then the tables one after another.
  std::vector<std::byte> head(header_size(entries.size()));
  std::memcpy(head.data(), magic, sizeof magic);
  put_u32(head.data() + 8, format_version);
  put_u32(head.data() + 12, static_cast<std::uint32_t>(entries.size()));
  std::memcpy(head.data() + 16, header.session.data(), 16);
  put_u32(head.data() + 32, header.block_size);
  put_u32(head.data() + 36, 0);
  put_u64(head.data() + 40, header.next_sequence);
  std::memcpy(head.data() + key_offset, header.key.data(), header.key.size());
  std::uint64_t offset = head.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryToWrite& w = entries[i];
    std::uint64_t sum = w.entry.table_checksum;
    if (w.fingerprints) {
      const std::vector<std::byte> raw = table_bytes(*w.fingerprints);
      sum = XXH3_64bits(raw.data(), raw.size());
    }
    std::byte* e = head.data() + fixed_header_size + i * entry_size;
    put_u64(e, w.entry.sequence);
    put_u64(e + 8, w.entry.virtual_size);
    put_u64(e + 16, w.entry.identity.size);
    put_u64(e + 24, static_cast<std::uint64_t>(w.entry.identity.mtime_ns));
    put_u64(e + 32, w.entry.identity.inode);
    put_u64(e + 40, w.entry.identity.device);
    put_u64(e + 48, w.entry.block_count);
    put_u64(e + 56, offset);
    put_u64(e + 64, sum);
    offset += w.entry.block_count * fingerprint_bytes;
  }
  const std::size_t body = head.size() - checksum_size;
  put_u64(head.data() + body, XXH3_64bits(head.data(), body));
  if (auto w = tmp.write_all(head); !w) return w;

  std::vector<std::byte> chunk;
  for (const EntryToWrite& w : entries) {
    if (w.fingerprints) {
      chunk = table_bytes(*w.fingerprints);
      if (auto written = tmp.write_all(chunk); !written) return written;
      continue;
    }
    // Copied from the old record a piece at a time, and checked on the way: a damaged table is
    // never carried into the new record.
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) return fail(Fault::no_memory);
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> guard(state, XXH3_freeState);
    XXH3_64bits_reset(state);
    std::uint64_t left = w.entry.block_count * fingerprint_bytes;
    std::uint64_t at = w.entry.table_offset;
    while (left > 0) {
      chunk.resize(std::min<std::uint64_t>(left, copy_chunk));
      if (auto r = w.copy_from->file.read_exact(at, chunk); !r) return std::unexpected(corrupt());
      XXH3_64bits_update(state, chunk.data(), chunk.size());
      if (auto written = tmp.write_all(chunk); !written) return written;
      at += chunk.size();
      left -= chunk.size();
    }
    if (XXH3_64bits_digest(state) != w.entry.table_checksum) return std::unexpected(corrupt());
  }

  for (const EntryToWrite& w : entries)
    if (w.copy_from) w.copy_from->file = File{};
  return tmp.replace(record_path);
}

std::expected<void, Error> remove_tracking_record(const std::filesystem::path& disk_path) {
  const auto record_path = tracking_record_path(disk_path);
  remove_leftover_temporaries(record_path);
  return remove_durably(record_path);
}

std::expected<TrackingLock, Error> TrackingLock::acquire(const std::filesystem::path& disk_path) {
  auto path = tracking_record_path(disk_path);
  path += ".lock";
  auto lock = FileLock::acquire(path);
  // Held by another: by a process of its own (another vdiskd, a backup tool) since this one's
  // requests take turns under the lock for moments only. Not the disk itself being in use.
  if (!lock) return std::unexpected(lock.error().fault() == Fault::in_use ? Error(Fault::tracking_locked) : lock.error());
  return TrackingLock(std::move(*lock));
}

TrackingLock::TrackingLock(TrackingLock&& other) noexcept : lock_(std::move(other.lock_)) {}

bool system_random(std::span<std::byte> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

std::expected<void, Error> random_bytes(const RandomSource& source, std::span<std::byte> out) {
  if (!source || !source(out)) return fail(Fault::no_randomness);
  return {};
}

}  // namespace vdiskd::platform::portable
