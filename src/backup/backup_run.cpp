#include "backup/backup_run.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_state.h"
#include "backup/content_fetch.h"
#include "backup/progress.h"
#include "backup/restore_points.h"
#include "backup/service_client.h"
#include "backup/target_file.h"

namespace vdiskd::backup {

namespace {

// How often a long pass records how far it got, so a new run resumes there.
constexpr auto checkpoint_interval = std::chrono::seconds(5);
// The unit in which content is compared with the image, and found to differ.
constexpr std::uint64_t granule = 4096;
// Reads of a differing range in all: the copy's, then up to this many more until two agree.
constexpr int compare_rounds = 4;

// The change id whose changes are every range that may hold data.
const std::string allocated_id = "*";

std::uint64_t total_bytes(const RangeList& ranges) {
  std::uint64_t sum = 0;
  for (const Range& r : ranges) sum += r.length;
  return sum;
}

RangeList merged(RangeList ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
  RangeList out;
  for (const Range& r : ranges) {
    if (r.length == 0) continue;
    if (!out.empty() && r.offset <= out.back().offset + out.back().length)
      out.back().length = std::max(out.back().offset + out.back().length, r.offset + r.length) - out.back().offset;
    else
      out.push_back(r);
  }
  return out;
}

bool overlaps(const RangeList& sorted, const Range& r) {
  auto it = std::upper_bound(sorted.begin(), sorted.end(), r.offset,
                             [](std::uint64_t o, const Range& x) { return o < x.offset; });
  if (it != sorted.end() && it->offset < r.offset + r.length) return true;
  return it != sorted.begin() && std::prev(it)->offset + std::prev(it)->length > r.offset;
}

std::string ranges_text(const RangeList& ranges, std::size_t at_most = 20) {
  std::string text;
  for (std::size_t i = 0; i < ranges.size() && i < at_most; ++i)
    text += "\n  " + std::to_string(ranges[i].offset) + ":" + std::to_string(ranges[i].length);
  if (ranges.size() > at_most) text += "\n  ... and " + std::to_string(ranges.size() - at_most) + " more";
  return text;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Content written into the image as it arrives.
class WriteSink final : public ChunkSink {
 public:
  WriteSink(TargetFile& target, bool fresh) : target_(target), fresh_(fresh) {}
  void restart(std::size_t) override {}
  std::expected<void, Error> put(std::size_t, std::uint64_t offset, std::span<const std::byte> data) override {
    return target_.put(offset, data, fresh_);
  }
  std::expected<void, Error> finish(std::size_t) override { return {}; }
  bool takes_pieces_in_any_order() const override { return true; }

 private:
  TargetFile& target_;
  bool fresh_;
};

// The disk's content compared with the image, a granule at a time, over several reads. The
// first read notes the granules that differ, with a checksum of what the disk gave; each later
// read of them either finds the image equal after all, or a second read that agrees with the
// one before: that is the disk's content. `rewrite` then writes it into the image and reads it
// back (a granule the image cannot hold is a failure); without it the granule is confirmed as
// differing. In the last round a granule is taken as it is, agreeing or not.
class CompareSink final : public ChunkSink {
 public:
  CompareSink(TargetFile& target, bool rewrite) : target_(target), rewrite_(rewrite) {}

  void restart(std::size_t) override {}
  bool takes_pieces_in_any_order() const override { return true; }
  std::expected<void, Error> finish(std::size_t) override { return {}; }

  std::expected<void, Error> put(std::size_t, std::uint64_t offset, std::span<const std::byte> data) override {
    std::vector<std::byte> mine;
    for (std::size_t at = 0; at < data.size();) {
      const std::uint64_t absolute = offset + at;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(data.size() - at, granule - absolute % granule));
      auto piece = data.subspan(at, n);
      at += n;
      mine.resize(n);
      if (auto read = target_.read(absolute, mine); !read) return read;
      const bool same = std::memcmp(mine.data(), piece.data(), n) == 0;
      if (auto noted = note(absolute, piece, same, mine); !noted) return noted;
    }
    return {};
  }

  // Disk content that is zeros where the image is not: noted as a first read would.
  void note_zeros_differ(std::uint64_t offset, std::uint64_t length) {
    static const std::vector<std::byte> zeros(granule);
    std::lock_guard lock(mutex_);
    granules_[offset] = {length, XXH3_64bits(zeros.data(), static_cast<std::size_t>(length)), false};
  }

  void next_round(bool last) {
    ++round_;
    last_round_ = last;
  }
  // The granules to read again, each a range of its own so each arrives as one piece.
  RangeList to_read_again() const {
    RangeList out;
    for (const auto& [offset, g] : granules_)
      if (!g.confirmed) out.push_back({offset, g.length});
    return out;
  }
  RangeList differing() const {
    RangeList out;
    for (const auto& [offset, g] : granules_) out.push_back({offset, g.length});
    return merged(std::move(out));
  }
  RangeList failed() const { return merged(failed_); }
  std::uint64_t rewritten_bytes() const { return rewritten_; }
  bool empty() const { return granules_.empty(); }

 private:
  struct Granule {
    std::uint64_t length;
    XXH64_hash_t sum;
    bool confirmed;
  };

  std::expected<void, Error> note(std::uint64_t offset, std::span<const std::byte> piece, bool same,
                                  std::vector<std::byte>& scratch) {
    const XXH64_hash_t sum = XXH3_64bits(piece.data(), piece.size());
    std::unique_lock lock(mutex_);
    if (round_ == 0) {
      if (!same) granules_[offset] = {piece.size(), sum, false};
      else granules_.erase(offset);
      return {};
    }
    auto it = granules_.find(offset);
    if (it == granules_.end()) return {};
    if (same) {
      granules_.erase(it);
      return {};
    }
    const bool agreed = it->second.sum == sum;
    it->second.sum = sum;
    if (!agreed && !last_round_) return {};
    if (!rewrite_) {
      it->second.confirmed = true;
      return {};
    }
    granules_.erase(it);
    lock.unlock();
    if (auto put = target_.put(offset, piece, false); !put) return put;
    if (auto read = target_.read(offset, scratch); !read) return read;
    const bool held = std::memcmp(scratch.data(), piece.data(), piece.size()) == 0 && !test_fault("read-back");
    lock.lock();
    if (held) rewritten_ += piece.size();
    else failed_.push_back({offset, piece.size()});
    return {};
  }

  TargetFile& target_;
  const bool rewrite_;
  std::mutex mutex_;
  std::map<std::uint64_t, Granule> granules_;
  RangeList failed_;
  std::uint64_t rewritten_ = 0;
  int round_ = 0;
  bool last_round_ = false;
};

class Run {
 public:
  Run(const Options& options, std::FILE* out, std::FILE* progress, bool terminal)
      : options_(options), client_(options), out_(out), progress_(progress), terminal_(terminal),
        state_file_(state_path(options.target)) {}

  std::expected<void, Error> go() {
    auto info = client_.info();
    if (!info) return std::unexpected(info.error());
    info_ = *info;
    auto opened = TargetFile::open(options_.target);
    if (!opened) return std::unexpected(opened.error());
    target_.emplace(std::move(*opened));

    std::optional<std::string> full_reason;
    std::optional<BackupState> saved;
    if (auto loaded = load_state(state_file_); !loaded) {
      full_reason = state_file_ + " is unusable (" + loaded.error() + ")";
    } else if (!*loaded) {
      full_reason = "there is no " + state_file_ + " yet";
    } else {
      saved = std::move(**loaded);
      auto against = reason_against(*saved);
      if (!against) return std::unexpected(against.error());
      full_reason = *against;
    }
    // The image is the state's newest point only when it is the file the state describes, of
    // the same disk and size: then its points carry over, even into a full copy.
    if (saved && !full_reason) {
      state_ = *saved;
    } else {
      if (saved && !saved->points.empty())
        note("dropping " + std::to_string(saved->points.size()) + " restore point(s): " + *full_reason);
      state_ = BackupState{options_.disk, info_.virtual_size, info_.parent_path, std::nullopt, std::nullopt,
                           std::nullopt, {}, saved ? saved->secret : std::string()};
      std::error_code ec;
      if (std::filesystem::exists(points_folder(options_.target), ec)) sweep_points(options_.target, state_);
    }
    if (state_.secret.empty()) {
      auto secret = new_secret();
      if (!secret) return std::unexpected(secret.error());
      state_.secret = std::move(*secret);
    }
    if (options_.full && !full_reason) full_reason = "--full was given";
    if (saved && saved->parent_path != info_.parent_path)
      note("the parent of " + options_.disk + " changed from " + text_or_none(saved->parent_path) + " to " +
           text_or_none(info_.parent_path));

    if (!full_reason && state_.pending) {
      // An interrupted pass is finished first: its ranges are the ones the image may hold
      // half-written, whatever the disk's changes say now.
      PendingPass pass = *state_.pending;
      note("finishing the interrupted " + std::string(pass.kind == PassKind::full ? "full" : "incremental") +
           " copy");
      if (auto done = run_pass(pass); !done) return done;
    }
    if (!full_reason && !state_.id) full_reason = "the state holds no change-tracking id";

    auto tracking = client_.tracking_state();
    if (!tracking) return std::unexpected(tracking.error());
    if (!tracking->enabled) {
      if (!full_reason) full_reason = "change tracking was off";
      if (auto on = client_.enable_tracking(); !on) return on;
      tracking = client_.tracking_state();
      if (!tracking) return std::unexpected(tracking.error());
      if (!tracking->enabled) return std::unexpected(Error{exit_service, "change tracking does not stay on"});
    }
    if (tracking->most_recent_id.empty())
      return std::unexpected(Error{exit_service, "the service reports no change-tracking id"});

    if (!full_reason) {
      auto changes = client_.changes_since(*state_.id);
      if (!changes) return std::unexpected(changes.error());
      if (*changes) {
        note("incremental copy of " + options_.disk + " since " + *state_.id);
        state_.parent_path = info_.parent_path;
        PendingPass pass{PassKind::incremental, tracking->most_recent_id, std::move(**changes), 0, 0, false};
        pass.changed_bytes = total_bytes(pass.ranges);
        return run_pass(pass);
      }
      full_reason = "the service does not know the saved id " + *state_.id;
    }

    note("full copy of " + options_.disk + ": " + *full_reason);
    auto allocated = client_.changes_since(allocated_id);
    if (!allocated) return std::unexpected(allocated.error());
    RangeList ranges;
    if (*allocated) {
      ranges = std::move(**allocated);
    } else {
      note("the service lists no allocated ranges: copying the whole disk");
      if (info_.virtual_size > 0) ranges.push_back({0, info_.virtual_size});
    }
    state_.disk = options_.disk;
    state_.parent_path = info_.parent_path;
    PendingPass pass{PassKind::full, tracking->most_recent_id, std::move(ranges), 0, 0, false};
    pass.changed_bytes = total_bytes(pass.ranges);
    return run_pass(pass);
  }

 private:
  void note(const std::string& text) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
  }

  static std::string text_or_none(const std::optional<std::string>& text) { return text ? *text : "none"; }
  static std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
  }

  std::expected<std::optional<std::string>, Error> reason_against(const BackupState& saved) {
    if (saved.disk != options_.disk) return std::optional<std::string>("the state is of another disk, " + saved.disk);
    if (saved.virtual_size != info_.virtual_size)
      return std::optional<std::string>("the virtual size changed from " + std::to_string(saved.virtual_size) +
                                        " to " + std::to_string(info_.virtual_size));
    return identity_mismatch(*target_, saved);
  }

  std::expected<void, Error> save() { return save_state(state_file_, state_); }

  // Copies the pass's ranges (after those already done) into the image: records the pass as
  // pending, keeps the bytes it replaces as the delta of the point being left, writes, and
  // records the new point once the image is on stable storage.
  std::expected<void, Error> run_pass(PendingPass pass) {
    // A full pass empties the image first, unless it already began writing.
    const bool fresh = pass.kind == PassKind::full && !pass.delta_saved;
    const bool new_point =
        fresh || !(pass.ranges.empty() && !state_.points.empty() && state_.points.front().id == pass.id);
    if (fresh) state_.id.reset();
    if (!pass.delta_saved) {
      const bool keep_current = new_point && !state_.points.empty() && options_.keep != 1 &&
                                state_.virtual_size == info_.virtual_size;
      if (new_point && !keep_current) state_.points.clear();
      state_.pending = pass;
      if (auto saved = save(); !saved) return saved;
      if (keep_current) {
        RestorePoint& current = state_.points.front();
        const std::string name = free_delta_name(state_, current.id);
        const RangeList replaced = fresh ? RangeList{{0, info_.virtual_size}} : pass.ranges;
        auto checksum = save_delta(options_.target, *target_, replaced, info_.virtual_size, state_.secret, name);
        if (!checksum) return std::unexpected(checksum.error());
        current.has_delta = true;
        current.file = name;
        current.index_checksum = *checksum;
      }
      pass.delta_saved = true;
    }
    state_.pending = pass;
    if (auto saved = save(); !saved) return saved;
    sweep_points(options_.target, state_);
    if (fresh || !state_.identity) {
      // While the pass is pending, the state knows the image by its file and size: a run
      // interrupted now is resumed into this file and no other.
      if (fresh) {
        if (auto made = target_->recreate(info_.virtual_size); !made) return made;
      }
      if (auto identified = remember_target({}); !identified) return identified;
      if (auto saved = save(); !saved) return saved;
    }
    const std::vector<Chunk> chunks = make_chunks(pass.ranges, pass.done, options_.chunk);
    const std::uint64_t total = total_bytes(pass.ranges) - pass.done;
    Progress progress(progress_, terminal_, pass.kind == PassKind::full ? "full copy" : "incremental copy", total);
    WriteSink sink(*target_, fresh);

    std::vector<bool> completed(chunks.size(), false);
    std::size_t watermark = 0;
    std::uint64_t done = pass.done;
    auto last_checkpoint = Progress::Clock::now();
    FetchEvents events{
        [&](std::int64_t n) { progress.add(n); },
        [&](std::size_t chunk) -> std::expected<void, Error> {
          completed[chunk] = true;
          for (; watermark < chunks.size() && completed[watermark]; ++watermark) done += chunks[watermark].bytes;
          test_kill_point("copy");
          return {};
        },
        [&]() -> std::expected<void, Error> {
          progress.show();
          if (Progress::Clock::now() - last_checkpoint < checkpoint_interval || done == state_.pending->done)
            return {};
          last_checkpoint = Progress::Clock::now();
          if (auto synced = target_->sync(); !synced) return synced;
          state_.pending->done = done;
          return save();
        }};
    if (auto fetched = fetch_chunks(client_, chunks, options_.connections, sink, events); !fetched) {
      progress.finish();
      return fetched;
    }
    const double seconds = progress.finish();
    const std::uint64_t skipped = info_.virtual_size - std::min(info_.virtual_size, total_bytes(pass.ranges));
    const double rate = seconds > 0 ? static_cast<double>(total) / seconds : 0;
    note(std::string(pass.kind == PassKind::full ? "full" : "incremental") + " copy done: read " +
         human_bytes(total) + " in " + seconds_text(seconds) + " (" + human_bytes(static_cast<std::uint64_t>(rate)) +
         "/s), skipped " + human_bytes(skipped) + (pass.kind == PassKind::full ? " as unallocated" : " as unchanged"));

    if (options_.verify) {
      if (auto checked = verify_pass(pass, chunks); !checked) return checked;
    }
    if (auto synced = target_->sync(); !synced) return synced;
    state_.id = pass.id;
    state_.pending.reset();
    state_.virtual_size = info_.virtual_size;
    if (new_point) {
      state_.points.insert(state_.points.begin(), RestorePoint{pass.id, now_seconds(), pass.changed_bytes, false, "", ""});
      if (options_.keep > 0 && state_.points.size() > options_.keep) {
        note("dropping " + std::to_string(state_.points.size() - options_.keep) + " oldest restore point(s) (--keep " +
             std::to_string(options_.keep) + ")");
        state_.points.resize(options_.keep);
      }
    }
    if (auto identified = remember_target(pass.ranges); !identified) return identified;
    if (auto saved = save(); !saved) return saved;
    sweep_points(options_.target, state_);
    note(options_.target + " holds change-tracking id " + pass.id);
    return {};
  }

  std::expected<void, Error> remember_target(const RangeList& written) {
    RangeList sample = written.empty() && state_.identity ? state_.identity->sample : pick_sample(written);
    auto identity = identify(*target_, state_.secret, std::move(sample));
    if (!identity) return std::unexpected(identity.error());
    state_.identity = std::move(*identity);
    return {};
  }

  // Reads the pass's ranges again and compares them with the image. A granule whose reads
  // agree and differ from the image changed during the run and is written anew; only one the
  // image cannot hold fails the run, which then leaves those granules pending.
  std::expected<void, Error> verify_pass(const PendingPass& pass, const std::vector<Chunk>& chunks) {
    const std::uint64_t total = total_bytes(pass.ranges) - pass.done;
    test_pause_point();
    CompareSink sink(*target_, true);
    std::uint64_t reread = 0;
    {
      Progress progress(progress_, terminal_, "verifying", total);
      if (auto fetched = fetch(chunks, sink, progress); !fetched) return fetched;
      for (int round = 1; round < compare_rounds && !sink.empty(); ++round) {
        sink.next_round(round == compare_rounds - 1);
        const RangeList again = sink.to_read_again();
        reread += total_bytes(again);
        if (auto fetched = fetch(make_chunks(again, 0, options_.chunk), sink, progress); !fetched) return fetched;
      }
      progress.finish();
    }
    std::string summary = "verified " + human_bytes(total);
    if (reread > 0) summary += ", " + human_bytes(reread) + " read again";
    if (sink.rewritten_bytes() > 0)
      summary += "; " + human_bytes(sink.rewritten_bytes()) + " changed during the run and were copied again";
    const RangeList failed = sink.failed();
    if (failed.empty()) {
      note(summary + ": the image matches");
      return {};
    }
    // The image holds what it held before this pass, except the failed granules, which the
    // next run copies first.
    if (auto synced = target_->sync(); !synced) return synced;
    PendingPass rest = pass;
    rest.ranges = failed;
    rest.done = 0;
    rest.delta_saved = true;
    state_.pending = rest;
    if (auto identified = remember_target({}); !identified) return identified;
    if (auto saved = save(); !saved) return saved;
    return std::unexpected(Error{exit_data, "verify: " + human_bytes(total_bytes(failed)) + " in " +
                                                std::to_string(failed.size()) +
                                                " range(s) read back differently from what was written to " +
                                                options_.target + "; the next run copies them again:" +
                                                ranges_text(failed)});
  }

  std::expected<void, Error> fetch(const std::vector<Chunk>& chunks, ChunkSink& sink, Progress& progress) {
    FetchEvents events{[&](std::int64_t n) { progress.add(n); },
                       [](std::size_t) -> std::expected<void, Error> { return {}; },
                       [&]() -> std::expected<void, Error> {
                         progress.show();
                         return {};
                       }};
    return fetch_chunks(client_, chunks, options_.connections, sink, events);
  }

  const Options& options_;
  ServiceClient client_;
  std::FILE* out_;
  std::FILE* progress_;
  bool terminal_;
  std::string state_file_;
  std::optional<TargetFile> target_;
  DiskInfo info_;
  BackupState state_;
};

std::expected<void, Error> fetch_into(const ServiceClient& client, const Options& options, const RangeList& ranges,
                                      ChunkSink& sink, Progress& progress) {
  FetchEvents events{[&](std::int64_t n) { progress.add(n); },
                     [](std::size_t) -> std::expected<void, Error> { return {}; },
                     [&]() -> std::expected<void, Error> {
                       progress.show();
                       return {};
                     }};
  return fetch_chunks(client, make_chunks(ranges, 0, options.chunk), options.connections, sink, events);
}

// The whole image compared with the disk: what the service lists as allocated is read and
// compared, and the image must hold zeros everywhere else. Ranges that changed on the disk
// since the id the image holds are expected to differ; every other difference is reported and,
// with --repair, copied from the disk.
class Verify {
 public:
  Verify(const Options& options, std::FILE* out, std::FILE* progress, bool terminal)
      : options_(options), client_(options), out_(out), progress_(progress), terminal_(terminal) {}

  std::expected<void, Error> go() {
    auto info = client_.info();
    if (!info) return std::unexpected(info.error());
    std::error_code ec;
    if (!std::filesystem::exists(options_.target, ec)) return std::unexpected(Error{exit_usage, "there is no " + options_.target});
    auto opened = TargetFile::open(options_.target);
    if (!opened) return std::unexpected(opened.error());
    TargetFile& target = *opened;
    auto size = target.size();
    if (!size) return std::unexpected(size.error());
    if (*size != info->virtual_size)
      return std::unexpected(Error{exit_data, options_.target + " holds " + std::to_string(*size) +
                                                  " bytes, the disk " + std::to_string(info->virtual_size)});

    std::optional<BackupState> state;
    std::optional<std::string> cannot_repair;
    if (auto loaded = load_state(state_path(options_.target)); loaded && *loaded) {
      state = std::move(**loaded);
      auto mismatch = identity_mismatch(target, *state);
      if (!mismatch) return std::unexpected(mismatch.error());
      if (*mismatch) {
        note("note: " + **mismatch);
        // A byte changed in place (by the storage, say) is what verify is for; another file
        // in TARGET's place is not the image the state's points were kept against.
        auto st = target.stat();
        if (!st) return std::unexpected(st.error());
        if (!state->identity || st->device != state->identity->device || st->inode != state->identity->inode)
          cannot_repair = **mismatch;
      }
      if (state->disk != options_.disk) cannot_repair = "the state is of another disk, " + state->disk;
    } else {
      cannot_repair = "there is no usable " + state_path(options_.target);
    }

    auto tracking = client_.tracking_state();
    if (!tracking) return std::unexpected(tracking.error());
    RangeList allocated{{0, info->virtual_size}};
    RangeList changed;
    bool id_usable = false;
    if (tracking->enabled) {
      auto listed = client_.changes_since(allocated_id);
      if (!listed) return std::unexpected(listed.error());
      if (*listed) allocated = merged(std::move(**listed));
      if (state && state->id) {
        auto since = client_.changes_since(*state->id);
        if (!since) return std::unexpected(since.error());
        if (*since) {
          changed = std::move(**since);
          id_usable = true;
        }
      }
    } else {
      note("change tracking is off: the whole disk is read");
    }
    if (!id_usable && !cannot_repair) cannot_repair = "the service does not know the id " + options_.target + " holds";

    CompareSink sink(target, false);
    const std::uint64_t total = total_bytes(allocated);
    {
      Progress progress(progress_, terminal_, "comparing", total);
      if (auto fetched = fetch_into(client_, options_, allocated, sink, progress); !fetched) return fetched;
      if (auto checked = check_zeros(target, allocated, info->virtual_size, sink); !checked) return checked;
      for (int round = 1; round < compare_rounds && !sink.empty(); ++round) {
        sink.next_round(round == compare_rounds - 1);
        if (auto fetched = fetch_into(client_, options_, sink.to_read_again(), sink, progress); !fetched)
          return fetched;
      }
      progress.finish();
    }
    if (id_usable) {
      // A write during the comparison shows up in a second look at the changes.
      auto since = client_.changes_since(*state->id);
      if (!since) return std::unexpected(since.error());
      if (*since) changed.insert(changed.end(), (*since)->begin(), (*since)->end());
    }
    changed = merged(std::move(changed));
    RangeList wrong, expected;
    for (const Range& r : sink.differing()) (overlaps(changed, r) ? expected : wrong).push_back(r);

    std::string head = "compared " + human_bytes(total) + " read from the disk with " + options_.target;
    if (!expected.empty())
      head += "; " + human_bytes(total_bytes(expected)) + " differ where the disk changed since the id it holds";
    note(head);
    if (wrong.empty()) {
      note(options_.target + " matches the disk");
      return {};
    }
    note(options_.target + " differs from the disk in " + std::to_string(wrong.size()) + " range(s), " +
         human_bytes(total_bytes(wrong)) + " (offset:length):" + ranges_text(wrong, 1000));
    if (!options_.repair)
      return std::unexpected(Error{exit_data, options_.target + " differs from the disk (--repair copies the ranges)"});
    if (cannot_repair)
      return std::unexpected(
          Error{exit_data, "not repairing: " + *cannot_repair + "; a backup run with --full makes it whole"});

    {
      Progress progress(progress_, terminal_, "repairing", total_bytes(wrong));
      WriteSink writer(target, false);
      if (auto fetched = fetch_into(client_, options_, wrong, writer, progress); !fetched) return fetched;
      if (auto synced = target.sync(); !synced) return synced;
      CompareSink check(target, false);
      if (auto fetched = fetch_into(client_, options_, wrong, check, progress); !fetched) return fetched;
      for (int round = 1; round < compare_rounds && !check.empty(); ++round) {
        check.next_round(round == compare_rounds - 1);
        if (auto fetched = fetch_into(client_, options_, check.to_read_again(), check, progress); !fetched)
          return fetched;
      }
      progress.finish();
      if (!check.empty())
        return std::unexpected(Error{exit_data, "repair: " + options_.target + " still differs from the disk in:" +
                                                    ranges_text(check.differing())});
    }
    // The image was written: its state learns its new time of last write.
    auto identity = identify(target, state->secret, state->identity ? state->identity->sample : RangeList{});
    if (!identity) return std::unexpected(identity.error());
    state->identity = std::move(*identity);
    if (auto saved = save_state(state_path(options_.target), *state); !saved) return saved;
    note("repaired " + human_bytes(total_bytes(wrong)) + " of " + options_.target);
    return {};
  }

 private:
  void note(const std::string& text) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
  }

  // Where the service lists nothing the disk reads as zeros: the image's data there must be too.
  static std::expected<void, Error> check_zeros(const TargetFile& target, const RangeList& allocated,
                                                std::uint64_t size, CompareSink& sink) {
    std::vector<std::byte> buffer;
    std::uint64_t at = 0;
    for (std::size_t i = 0; at < size;) {
      const std::uint64_t stop = i < allocated.size() ? std::min(allocated[i].offset, size) : size;
      while (at < stop) {
        auto data = target.next_data(at);
        if (!data) return std::unexpected(data.error());
        if (!*data || (*data)->offset >= stop) break;
        at = (*data)->offset;
        const std::uint64_t end = std::min(stop, (*data)->offset + (*data)->length);
        while (at < end) {
          const std::uint64_t n = std::min(granule - at % granule, end - at);
          buffer.resize(n);
          if (auto read = target.read(at, buffer); !read) return read;
          if (std::any_of(buffer.begin(), buffer.end(), [](std::byte b) { return b != std::byte{0}; }))
            sink.note_zeros_differ(at, n);
          at += n;
        }
      }
      if (i >= allocated.size()) break;
      at = allocated[i].offset + allocated[i].length;
      ++i;
    }
    return {};
  }

  const Options& options_;
  ServiceClient client_;
  std::FILE* out_;
  std::FILE* progress_;
  bool terminal_;
};

// A pass of either kind, its failure printed with the exit status it carries.
template <typename Pass>
int run_pass(const Options& options, std::FILE* out, std::FILE* progress, bool progress_terminal, std::FILE* err) {
  Pass pass(options, out, progress, progress_terminal);
  auto done = pass.go();
  if (!done) {
    std::fprintf(err, "vdiskd-backup: %s\n", done.error().text.c_str());
    return done.error().status;
  }
  return exit_copied;
}

}  // namespace

int run_verify(const Options& options, std::FILE* out, std::FILE* progress, bool progress_terminal, std::FILE* err) {
  return run_pass<Verify>(options, out, progress, progress_terminal, err);
}

int run_backup(const Options& options, std::FILE* out, std::FILE* progress, bool progress_terminal, std::FILE* err) {
  return run_pass<Run>(options, out, progress, progress_terminal, err);
}

}  // namespace vdiskd::backup
