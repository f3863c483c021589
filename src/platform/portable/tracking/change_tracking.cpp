#include "platform/portable/tracking/change_tracking.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "platform/portable/tracking/fingerprint.h"
#include "platform/portable/tracking/tracking_record.h"
#include "text/host_path.h"
#include "text/strings.h"

namespace vdiskd::platform::portable {

namespace {

constexpr std::string_view id_prefix = "vdiskd:";

std::string session_hex(const std::array<std::uint8_t, 16>& session) {
  std::string out;
  for (std::uint8_t b : session) text::append_hex_byte(out, b);
  return out;
}

// "vdiskd:<session>:<sequence>": unique across sessions, opaque to clients.
std::string make_id(const TrackingHeader& header, const TrackingEntry& entry) {
  return std::string(id_prefix) + session_hex(header.session) + ":" + std::to_string(entry.sequence);
}

const TrackingEntry* find_entry(const TrackingHeader& header, std::string_view id) {
  std::string session = std::string(id_prefix) + session_hex(header.session) + ":";
  if (!id.starts_with(session)) return nullptr;
  std::string_view digits = id.substr(session.size());
  std::uint64_t sequence = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '0') return nullptr;
  for (const TrackingEntry& e : header.entries)
    if (e.sequence == sequence) return &e;
  return nullptr;
}

bool same_content_identity(const TrackingEntry& entry, const FileIdentity& identity, std::uint64_t virtual_size) {
  return entry.identity == identity && entry.virtual_size == virtual_size;
}

// File systems stamp writes with a coarse clock (a tick of a few milliseconds, whole seconds on
// some), so a write right after the identity was read can leave the modification time as it
// was. An identity that young is stored as unsettled: it matches no file, and the next state
// read or query looks at the content again instead of trusting it.
constexpr std::int64_t settle_margin_ns = 2'000'000'000;
constexpr std::int64_t unsettled_mtime = std::numeric_limits<std::int64_t>::min();

std::int64_t clock_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// State reads in this process that find a disk changed share one scan: a reader that arrives
// while a scan of the disk runs, and sees the file as that scan's reader saw it on arrival,
// waits for it and takes its answer. A burst of readers after one write costs one scan; a write
// made while it runs changes the file's identity, and the next state read scans again. Between
// processes the record's lock serialises.
struct SharedScan {
  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;
  FileIdentity seen;  // by the running scan's reader on arrival
  std::uint64_t started = 0;
  std::uint64_t done = 0;
  std::expected<vdisk::RctInfo, Error> answer;  // of scan number `done`
};

std::shared_ptr<SharedScan> shared_scan_of(const std::filesystem::path& disk_path) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<SharedScan>> scans;  // disks with a reader now
  std::lock_guard lock(mutex);
  std::erase_if(scans, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<SharedScan>& slot = scans[text::path_text(disk_path)];
  std::shared_ptr<SharedScan> scan = slot.lock();
  if (!scan) {
    scan = std::make_shared<SharedScan>();
    slot = scan;
  }
  return scan;
}

std::expected<vdisk::RctInfo, Error> share_scan(
    const std::filesystem::path& disk_path, const FileIdentity& seen,
    const std::function<std::expected<vdisk::RctInfo, Error>()>& scan_and_record) {
  const std::shared_ptr<SharedScan> shared = shared_scan_of(disk_path);
  std::unique_lock lock(shared->mutex);
  while (shared->running) {
    if (shared->seen == seen) {
      const std::uint64_t joined = shared->started;
      shared->finished.wait(lock, [&] { return shared->done >= joined; });
      return shared->answer;
    }
    shared->finished.wait(lock, [&] { return !shared->running; });
  }
  shared->running = true;
  shared->seen = seen;
  const std::uint64_t number = ++shared->started;
  lock.unlock();

  // Whatever happens, the readers waiting for this scan get an answer.
  struct Finish {
    SharedScan& shared;
    std::uint64_t number;
    std::expected<vdisk::RctInfo, Error> answer = fail(Fault::no_memory);
    ~Finish() {
      std::lock_guard done_lock(shared.mutex);
      shared.running = false;
      shared.done = number;
      shared.answer = answer;
      shared.finished.notify_all();
    }
  } finish{*shared, number};
  finish.answer = scan_and_record();
  return finish.answer;
}

}  // namespace

struct ChangeTracker::Impl {
  std::filesystem::path disk_path;
  Image& image;
  RandomSource random;

  std::expected<vdisk::RctInfo, Error> record_current_content();

  // The scan's further threads read through readers of their own: of the very file this
  // tracker reads (a path replaced since names another), at the same virtual size.
  ScanThreads scan_threads() const {
    return ScanThreads{scan_thread_count(), [this]() -> std::unique_ptr<Image> {
                         auto other = open_image(disk_path, {});
                         if (!other) return nullptr;
                         const FileIdentity& mine = image.file().opened_identity();
                         const FileIdentity& theirs = (*other)->file().opened_identity();
                         if (theirs.inode != mine.inode || theirs.device != mine.device ||
                             (*other)->virtual_size() != image.virtual_size())
                           return nullptr;
                         return std::move(*other);
                       }};
  }

  // The entry to keep as it is, copied from the old record.
  static EntryToWrite kept(TrackingRecord& record, const TrackingEntry& entry) {
    return EntryToWrite{entry, &record, nullptr};
  }

  std::expected<TrackingEntry, Error> scan(const TrackingHeader& header, std::vector<Fingerprint>& table) {
    // The identity is read before the scan: a write during the scan changes it again, so the
    // next state read notices.
    const std::int64_t before = clock_now_ns();
    auto identity = image.file().identity();
    if (!identity) return std::unexpected(identity.error());
    if (identity->mtime_ns > before - settle_margin_ns) identity->mtime_ns = unsettled_mtime;
    auto fingerprints = fingerprint_disk(image, header.block_size, header.key, scan_threads());
    if (!fingerprints) return std::unexpected(fingerprints.error());
    table = std::move(*fingerprints);
    TrackingEntry entry;
    entry.virtual_size = image.virtual_size();
    entry.identity = *identity;
    entry.block_count = table.size();
    return entry;
  }

  // The ranges whose blocks differ between `since` and the current content.
  vdisk::RangeList changed_ranges(const std::vector<Fingerprint>& since,
                                           const std::vector<Fingerprint>& now, std::uint32_t block_size) {
    vdisk::RangeList ranges;
    const std::uint64_t size = image.virtual_size();
    for (std::uint64_t b = 0; b < now.size(); ++b) {
      if (b < since.size() && since[b] == now[b]) continue;
      const std::uint64_t start = b * block_size;
      const std::uint64_t end = std::min<std::uint64_t>(size, start + block_size);
      if (!ranges.empty() && ranges.back().offset + ranges.back().length == start)
        ranges.back().length += end - start;
      else
        ranges.push_back({start, end - start});
    }
    return ranges;
  }
};

ChangeTracker::ChangeTracker(std::filesystem::path disk_path, Image& image, RandomSource random)
    : impl_(std::make_unique<Impl>(Impl{std::move(disk_path), image, std::move(random)})) {}
ChangeTracker::~ChangeTracker() = default;

std::expected<vdisk::RctInfo, Error> ChangeTracker::state() {
  Impl& d = *impl_;
  auto identity = d.image.file().identity();
  if (!identity) return std::unexpected(identity.error());
  auto record = read_tracking_record(d.disk_path);
  if (!record) return std::unexpected(record.error());
  if (!*record) return vdisk::RctInfo{};
  if ((*record)->header.entries.empty()) return fail(Fault::tracking_record_corrupt);
  {
    const TrackingEntry& newest = (*record)->header.entries.back();
    if (same_content_identity(newest, *identity, d.image.virtual_size()))
      return vdisk::RctInfo{true, false, make_id((*record)->header, newest)};
  }

  // Closed before a new record may take its place: Windows replaces no file that is open.
  record->reset();
  return share_scan(d.disk_path, *identity, [&d] { return d.record_current_content(); });
}

// The file changed since the newest id: look again under the lock (another request may just
// have recorded it), then fingerprint and record.
std::expected<vdisk::RctInfo, Error> ChangeTracker::Impl::record_current_content() {
  Impl& d = *this;
  auto lock = TrackingLock::acquire(d.disk_path);
  if (!lock) return std::unexpected(lock.error());
  auto record = read_tracking_record(d.disk_path);
  if (!record) return std::unexpected(record.error());
  if (!*record) return vdisk::RctInfo{};
  TrackingRecord& old = **record;
  if (old.header.entries.empty()) return fail(Fault::tracking_record_corrupt);
  auto identity = d.image.file().identity();
  if (!identity) return std::unexpected(identity.error());
  const TrackingEntry& newest = old.header.entries.back();
  if (same_content_identity(newest, *identity, d.image.virtual_size()))
    return vdisk::RctInfo{true, false, make_id(old.header, newest)};

  std::vector<Fingerprint> now;
  auto scanned = d.scan(old.header, now);
  if (!scanned) return std::unexpected(scanned.error());
  auto previous = read_fingerprints(old, newest);
  if (!previous) return std::unexpected(previous.error());

  TrackingHeader header = old.header;
  std::vector<EntryToWrite> entries;
  const bool changed = scanned->virtual_size != newest.virtual_size || *previous != now;
  if (changed) {
    std::size_t first = old.header.entries.size() >= tracking_history_limit ? 1 : 0;
    for (std::size_t i = first; i < old.header.entries.size(); ++i)
      entries.push_back(Impl::kept(old, old.header.entries[i]));
    scanned->sequence = header.next_sequence++;
    entries.push_back(EntryToWrite{*scanned, nullptr, &now});
  } else {
    // Same content under a new identity: remember the identity, issue no id. An identity that is
    // still unsettled was stored as such already: nothing to write.
    if (scanned->identity == newest.identity) return vdisk::RctInfo{true, false, make_id(old.header, newest)};
    for (const TrackingEntry& e : old.header.entries) entries.push_back(Impl::kept(old, e));
    entries.back().entry.identity = scanned->identity;
  }
  if (auto w = write_tracking_record(d.disk_path, header, entries, d.random); !w) return std::unexpected(w.error());
  TrackingEntry latest = entries.back().entry;
  return vdisk::RctInfo{true, false, make_id(header, latest)};
}

std::expected<void, Error> ChangeTracker::set_enabled(bool enabled) {
  Impl& d = *impl_;
  auto lock = TrackingLock::acquire(d.disk_path);
  if (!lock) return std::unexpected(lock.error());
  if (!enabled) return remove_tracking_record(d.disk_path);

  auto record = read_tracking_record(d.disk_path);
  if (!record) return std::unexpected(record.error());
  if (*record) return {};  // already on: nothing changes

  TrackingHeader header;
  if (auto r = random_bytes(d.random, std::as_writable_bytes(std::span(header.session))); !r)
    return std::unexpected(r.error());
  if (auto r = random_bytes(d.random, header.key); !r) return std::unexpected(r.error());
  header.block_size = tracking_block_size(d.image.virtual_size());
  std::vector<Fingerprint> table;
  auto first = d.scan(header, table);
  if (!first) return std::unexpected(first.error());
  first->sequence = header.next_sequence++;
  return write_tracking_record(d.disk_path, header, {EntryToWrite{*first, nullptr, &table}}, d.random);
}

namespace {

// The record of a disk whose tracking is on; a record without entries is damage.
std::expected<TrackingRecord, Error> read_enabled_record(const std::filesystem::path& disk_path) {
  auto record = read_tracking_record(disk_path);
  if (!record) return std::unexpected(record.error());
  if (!*record) return fail(Fault::tracking_disabled);
  if ((*record)->header.entries.empty()) return fail(Fault::tracking_record_corrupt);
  return std::move(**record);
}

}  // namespace

std::expected<void, Error> ChangeTracker::check_enabled() {
  auto record = read_enabled_record(impl_->disk_path);
  if (!record) return std::unexpected(record.error());
  return {};
}

std::expected<vdisk::RangeList, Error> ChangeTracker::query(std::string_view id, std::uint64_t offset,
                                                            std::uint64_t length) {
  Impl& d = *impl_;
  auto record = read_enabled_record(d.disk_path);
  if (!record) return std::unexpected(record.error());
  const TrackingRecord& rec = *record;
  const TrackingEntry* since_entry = find_entry(rec.header, id);
  if (since_entry == nullptr) return fail(Fault::tracking_id_unknown);
  auto since = read_fingerprints(rec, *since_entry);
  if (!since) return std::unexpected(since.error());

  // The newest id's table stands for the current content while the file is unchanged.
  auto identity = d.image.file().identity();
  if (!identity) return std::unexpected(identity.error());
  const TrackingEntry& newest = rec.header.entries.back();
  std::vector<Fingerprint> now;
  if (same_content_identity(newest, *identity, d.image.virtual_size())) {
    auto table = read_fingerprints(rec, newest);
    if (!table) return std::unexpected(table.error());
    now = std::move(*table);
  } else {
    auto scanned = fingerprint_disk(d.image, rec.header.block_size, rec.header.key, d.scan_threads());
    if (!scanned) return std::unexpected(scanned.error());
    now = std::move(*scanned);
  }
  return ranges_within(d.changed_ranges(*since, now, rec.header.block_size), offset, length);
}

}  // namespace vdiskd::platform::portable
