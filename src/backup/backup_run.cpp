#include "backup/backup_run.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/content_fetch.h"
#include "backup/file_ops.h"
#include "backup/progress.h"
#include "backup/repository.h"
#include "backup/service_client.h"
#include "backup/work_queue.h"

namespace vdiskd::backup {

namespace {

// The change id whose changes are every range that may hold data.
const std::string allocated_id = "*";

std::uint64_t total_bytes(const RangeList& ranges) {
  std::uint64_t sum = 0;
  for (const Range& r : ranges) sum += r.length;
  return sum;
}

// Sorted, merged, inside the disk.
RangeList tidied(RangeList ranges, std::uint64_t size) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
  RangeList out;
  for (Range r : ranges) {
    if (r.offset >= size) continue;
    r.length = std::min(r.length, size - r.offset);
    if (r.length == 0) continue;
    if (!out.empty() && r.offset <= out.back().offset + out.back().length)
      out.back().length = std::max(out.back().offset + out.back().length, r.offset + r.length) - out.back().offset;
    else
      out.push_back(r);
  }
  return out;
}

bool all_zeros(std::span<const std::byte> data) {
  static const std::byte zeros[4096] = {};
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), sizeof zeros);
    if (std::memcmp(data.data(), zeros, n) != 0) return false;
    data = data.subspan(n);
  }
  return true;
}

// The chunks one run makes from what arrives: each touched chunk's received pieces, laid over
// the previous point's chunk (or zeros), named, and stored by the work queue once its last
// piece is in. A request fetched again starts its chunks over.
class ChunkBuilder final : public ContentSink {
 public:
  ChunkBuilder(Repository& repo, const std::vector<Request>& requests, std::uint64_t virtual_size,
               const Point* previous, std::vector<std::string>& names)
      : repo_(repo), chunk_size_(repo.config().chunk_size), virtual_size_(virtual_size), previous_(previous),
        names_(names) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      for (const Range& r : requests[i].ranges) {
        const std::uint64_t index = r.offset / chunk_size_;
        auto& chunk = chunks_[index];
        chunk.request = i;
        chunk.pieces.push_back(r);
        chunk.expected += r.length;
      }
    }
  }

  void restart(std::size_t request) override {
    for (auto& [index, chunk] : chunks_) {
      if (chunk.request != request || chunk.handed_over) continue;
      chunk.received = 0;
    }
  }

  std::expected<void, Error> put(std::size_t, std::uint64_t offset, std::span<const std::byte> data) override {
    const std::uint64_t index = offset / chunk_size_;
    auto it = chunks_.find(index);
    if (it == chunks_.end()) return std::unexpected(Error{exit_service, "the service sent content that was not asked for"});
    Pending& chunk = it->second;
    if (chunk.handed_over) return {};  // a request fetched again delivers its finished chunks twice
    if (!chunk.buffer) {
      // Bytes no piece covers read as zeros; a chunk the pieces cover whole needs no clearing.
      const std::size_t length = length_of(index);
      chunk.buffer.reset(new std::byte[length]);
      if (chunk.expected != length) std::memset(chunk.buffer.get(), 0, length);
    }
    std::memcpy(chunk.buffer.get() + (offset - index * chunk_size_), data.data(), data.size());
    chunk.received += data.size();
    if (chunk.received == chunk.expected) {
      chunk.handed_over = true;
      hand_over(index, chunk);
    }
    return queue_.failure() ? std::unexpected(*queue_.failure()) : std::expected<void, Error>{};
  }

  std::expected<void, Error> finish(std::size_t) override { return {}; }

  std::expected<void, Error> wait() { return queue_.wait(); }
  std::uint64_t stored_bytes() const { return stored_; }
  std::uint64_t new_chunks() const { return new_chunks_; }

 private:
  struct Pending {
    std::size_t request = 0;
    RangeList pieces;
    std::uint64_t expected = 0, received = 0;
    std::shared_ptr<std::byte[]> buffer;
    bool handed_over = false;
  };

  std::size_t length_of(std::uint64_t index) const {
    return static_cast<std::size_t>(std::min(chunk_size_, virtual_size_ - index * chunk_size_));
  }

  void hand_over(std::uint64_t index, Pending& chunk) {
    std::shared_ptr<std::byte[]> buffer = std::move(chunk.buffer);
    RangeList pieces = std::move(chunk.pieces);
    const std::size_t length = length_of(index);
    // A chunk the changes cover whole owes nothing to its base: it is not read, opened and checked.
    const bool whole = chunk.expected == length;
    queue_.submit([this, index, buffer, pieces, length, whole]() -> std::expected<void, Error> {
      std::vector<std::byte> patched;
      std::span<const std::byte> content(buffer.get(), length);
      const std::string base = previous_ != nullptr && !whole ? previous_->chunks[index] : std::string();
      if (!base.empty()) {
        auto loaded = repo_.load_chunk(base, length);
        if (!loaded) {
          Error e = loaded.error();
          e.text += " (the base of an incremental backup; a backup with --full needs no base)";
          return std::unexpected(e);
        }
        patched = std::move(*loaded);
        for (const Range& r : pieces) {
          const std::uint64_t at = r.offset - index * chunk_size_;
          std::memcpy(patched.data() + at, buffer.get() + at, r.length);
        }
        content = patched;
      }
      std::string name;
      if (!all_zeros(content)) {
        name = repo_.chunk_name(content);
        auto stored = repo_.store_chunk(name, content);
        if (!stored) return std::unexpected(stored.error());
        std::lock_guard lock(mutex_);
        stored_ += *stored;
        if (*stored > 0) ++new_chunks_;
      }
      std::lock_guard lock(mutex_);
      names_[index] = std::move(name);
      return {};
    });
  }

  Repository& repo_;
  const std::uint64_t chunk_size_;
  const std::uint64_t virtual_size_;
  const Point* previous_;
  std::vector<std::string>& names_;
  std::map<std::uint64_t, Pending> chunks_;
  std::mutex mutex_;
  std::uint64_t stored_ = 0, new_chunks_ = 0;
  WorkQueue queue_;  // last: its threads end before the members they use
};

struct Outcome {
  std::string disk;
  std::optional<Point> point;
  std::optional<Error> error;
  double seconds = 0;
};

class Run {
 public:
  Run(const Options& options, Repository& repo, const std::string& disk, std::int64_t time, const Output& output)
      : options_(options), repo_(repo), disk_(disk), time_(time), output_(output) {
    disk_options_ = options;
    disk_options_.disk = disk;
    client_.emplace(disk_options_);
  }

  std::expected<Point, Error> go() {
    auto info = client_->info();
    if (!info) return std::unexpected(info.error());
    const std::uint64_t size = info->virtual_size;
    const std::uint64_t chunk_size = repo_.config().chunk_size;

    auto tracking = client_->tracking_state();
    if (!tracking) return std::unexpected(tracking.error());
    bool was_off = false;
    if (!tracking->enabled) {
      was_off = true;
      if (auto on = client_->enable_tracking(); !on) return std::unexpected(on.error());
      tracking = client_->tracking_state();
      if (!tracking) return std::unexpected(tracking.error());
      if (!tracking->enabled) return std::unexpected(Error{exit_service, "change tracking does not stay on"});
    }
    if (tracking->most_recent_id.empty())
      return std::unexpected(Error{exit_service, "the service reports no change-tracking id"});

    // The newest point of this disk is the base of an incremental, when the disk kept its size.
    std::optional<Point> previous;
    auto points = repo_.points();
    if (!points) return std::unexpected(points.error());
    for (auto& p : *points)
      if (p.disk == disk_) {
        previous = std::move(p);
        break;
      }
    std::optional<std::string> full_reason;
    if (options_.full) full_reason = "--full was given";
    else if (!previous) full_reason = "there is no point of " + disk_ + " yet";
    else if (previous->virtual_size != size)
      full_reason = "the virtual size changed from " + std::to_string(previous->virtual_size) + " to " + std::to_string(size);
    else if (was_off) full_reason = "change tracking was off";

    RangeList ranges;
    Point point;
    point.kind = "incremental";
    if (!full_reason) {
      auto changes = client_->changes_since(previous->tracking_id);
      if (!changes) return std::unexpected(changes.error());
      if (*changes) {
        ranges = std::move(**changes);
        note("incremental backup of " + disk_ + " since point " + previous->id);
      } else {
        full_reason = "the service does not know the id " + previous->tracking_id + " of point " + previous->id;
      }
    }
    if (full_reason) {
      point.kind = "full";
      note("full backup of " + disk_ + ": " + *full_reason);
      auto allocated = client_->changes_since(allocated_id);
      if (!allocated) return std::unexpected(allocated.error());
      if (*allocated) {
        ranges = std::move(**allocated);
      } else {
        note("the service lists no allocated ranges: reading the whole disk");
        if (size > 0) ranges.push_back({0, size});
      }
    }
    ranges = tidied(std::move(ranges), size);
    const Point* base = point.kind == "incremental" ? &*previous : nullptr;

    const std::uint64_t chunk_count = (size + chunk_size - 1) / chunk_size;
    std::vector<std::string> names(chunk_count);
    if (base != nullptr) names = base->chunks;
    const std::vector<Request> requests = make_requests(ranges, chunk_size, std::max(options_.request_size, chunk_size));
    const std::uint64_t total = total_bytes(ranges);
    Progress progress(output_.progress, output_.terminal, point.kind + " backup", total);
    ChunkBuilder builder(repo_, requests, size, base, names);
    FetchEvents events{[&](std::int64_t n) { progress.add(n); },
                       [](std::size_t) -> std::expected<void, Error> { return {}; },
                       [&]() -> std::expected<void, Error> {
                         progress.show();
                         return {};
                       }};
    auto fetched = fetch_content(*client_, requests, options_.connections, builder, events);
    auto built = builder.wait();
    seconds_ = progress.finish();
    if (!fetched) return std::unexpected(fetched.error());
    if (!built) return std::unexpected(built.error());
    // The chunks' folder entries reach stable storage before the index that names them.
    if (auto flushed = repo_.flush_chunk_folders(); !flushed) return std::unexpected(flushed.error());

    point.id = Repository::new_point_id(time_);
    point.time = time_;
    point.written = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    point.disk = disk_;
    point.virtual_size = size;
    point.chunk_size = chunk_size;
    point.tracking_id = tracking->most_recent_id;
    point.previous = base != nullptr ? base->id : "";
    point.changed_bytes = total;
    point.stored_bytes = builder.stored_bytes();
    point.chunks = std::move(names);
    if (auto written = repo_.write_index(point); !written) return std::unexpected(written.error());
    const double rate = seconds_ > 0 ? static_cast<double>(total) / seconds_ : 0;
    char seconds_text[32];
    std::snprintf(seconds_text, sizeof seconds_text, "%.1f s", seconds_);
    note(point.kind + " backup of " + disk_ + " done: read " + human_bytes(total) + " in " + seconds_text + " (" +
         human_bytes(static_cast<std::uint64_t>(rate)) + "/s), stored " + human_bytes(point.stored_bytes) + " in " +
         std::to_string(builder.new_chunks()) + " new chunk(s); point " + point.id);
    return point;
  }

  double seconds() const { return seconds_; }

 private:
  void note(const std::string& text) {
    std::fprintf(output_.notes, "%s\n", text.c_str());
    std::fflush(output_.notes);
  }

  const Options& options_;
  Repository& repo_;
  const std::string disk_;
  const std::int64_t time_;
  const Output& output_;
  Options disk_options_;
  std::optional<ServiceClient> client_;
  double seconds_ = 0;
};

}  // namespace

int run_backup(const Options& options, const Output& output) {
  auto repo = Repository::open(options.repo, options.encrypt_key_file);
  if (!repo) {
    std::fprintf(output.err, "vdiskd-backup: %s\n", repo.error().text.c_str());
    return repo.error().status;
  }
  if (auto locked = (*repo)->lock(Repository::LockKind::shared); !locked) {
    std::fprintf(output.err, "vdiskd-backup: %s\n", locked.error().text.c_str());
    return locked.error().status;
  }
  const std::int64_t time = run_time();
  int status = exit_ok;
  nlohmann::json summary = nlohmann::json::array();
  for (const auto& disk : options.disks) {
    Run run(options, **repo, disk, time, output);
    auto point = run.go();
    nlohmann::json line{{"disk", disk}};
    if (point) {
      line.update({{"point", point->id},
                   {"kind", point->kind},
                   {"read_bytes", point->changed_bytes},
                   {"stored_bytes", point->stored_bytes},
                   {"seconds", run.seconds()}});
    } else {
      std::fprintf(output.err, "vdiskd-backup: %s: %s\n", disk.c_str(), point.error().text.c_str());
      line["error"] = point.error().text;
      if (status == exit_ok) status = point.error().status;
    }
    summary.push_back(line);
  }
  if (options.json) {
    const std::string text = nlohmann::json{{"command", "backup"}, {"status", status}, {"disks", summary}}.dump() + "\n";
    std::fputs(text.c_str(), output.out);
  }
  return status;
}

}  // namespace vdiskd::backup
