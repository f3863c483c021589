#include "backup/backup_run.h"

#include <xxhash.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_state.h"
#include "backup/content_fetch.h"
#include "backup/progress.h"
#include "backup/service_client.h"
#include "backup/target_file.h"

namespace vdiskd::backup {

namespace {

// How often a long pass records how far it got, so a new run resumes there.
constexpr auto checkpoint_interval = std::chrono::seconds(5);

// The change id whose changes are every range that may hold data.
const std::string allocated_id = "*";

std::uint64_t total_bytes(const RangeList& ranges) {
  std::uint64_t sum = 0;
  for (const Range& r : ranges) sum += r.length;
  return sum;
}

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

// Content checksummed beside the same bytes of the image; chunks whose checksums differ are
// counted, not fatal, so one run reports every difference.
class VerifySink final : public ChunkSink {
 public:
  explicit VerifySink(const TargetFile& target) : target_(target) {}

  void restart(std::size_t chunk) override { sums_.erase(chunk); }
  std::expected<void, Error> put(std::size_t chunk, std::uint64_t offset, std::span<const std::byte> data) override {
    Sums& sums = sums_for(chunk);
    if (!sums.first_offset) sums.first_offset = offset;
    XXH3_64bits_update(sums.service.get(), data.data(), data.size());
    scratch_.resize(data.size());
    if (auto read = target_.read(offset, scratch_); !read) return read;
    XXH3_64bits_update(sums.image.get(), scratch_.data(), scratch_.size());
    return {};
  }
  std::expected<void, Error> finish(std::size_t chunk) override {
    Sums& sums = sums_for(chunk);
    if (XXH3_64bits_digest(sums.service.get()) != XXH3_64bits_digest(sums.image.get())) {
      ++differing_;
      if (!first_difference_ && sums.first_offset) first_difference_ = sums.first_offset;
    }
    sums_.erase(chunk);
    return {};
  }

  std::size_t differing() const { return differing_; }
  std::optional<std::uint64_t> first_difference() const { return first_difference_; }

 private:
  struct StateDeleter {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  using HashState = std::unique_ptr<XXH3_state_t, StateDeleter>;
  struct Sums {
    HashState service{XXH3_createState()};
    HashState image{XXH3_createState()};
    std::optional<std::uint64_t> first_offset;
    Sums() {
      XXH3_64bits_reset(service.get());
      XXH3_64bits_reset(image.get());
    }
  };
  Sums& sums_for(std::size_t chunk) { return sums_.try_emplace(chunk).first->second; }

  const TargetFile& target_;
  std::map<std::size_t, Sums> sums_;
  std::vector<std::byte> scratch_;
  std::size_t differing_ = 0;
  std::optional<std::uint64_t> first_difference_;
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
    if (options_.full) {
      full_reason = "--full was given";
    } else if (auto loaded = load_state(state_file_); !loaded) {
      full_reason = state_file_ + " is unusable (" + loaded.error() + ")";
    } else if (!*loaded) {
      full_reason = "there is no " + state_file_ + " yet";
    } else {
      saved = std::move(**loaded);
      full_reason = reason_against(*saved);
    }
    if (saved && saved->parent_path != info_.parent_path)
      note("the parent of " + options_.disk + " changed from " + text_or_none(saved->parent_path) + " to " +
           text_or_none(info_.parent_path));

    if (!full_reason && saved->pending) {
      // An interrupted pass is finished first: its ranges are the ones the image may hold
      // half-written, whatever the disk's changes say now.
      PendingPass pass = *saved->pending;
      note("finishing the interrupted " + std::string(pass.kind == PassKind::full ? "full" : "incremental") +
           " copy");
      state_ = *saved;
      if (auto done = run_pass(pass, false); !done) return done;
      saved = state_;
    }
    if (!full_reason && !saved->id) full_reason = "the state holds no change-tracking id";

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
      auto changes = client_.changes_since(*saved->id);
      if (!changes) return std::unexpected(changes.error());
      if (*changes) {
        note("incremental copy of " + options_.disk + " since " + *saved->id);
        state_ = *saved;
        state_.parent_path = info_.parent_path;
        PendingPass pass{PassKind::incremental, tracking->most_recent_id, std::move(**changes), 0};
        return run_pass(pass, false);
      }
      full_reason = "the service does not know the saved id " + *saved->id;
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
    state_ = BackupState{options_.disk, info_.virtual_size, info_.parent_path, std::nullopt, std::nullopt};
    PendingPass pass{PassKind::full, tracking->most_recent_id, std::move(ranges), 0};
    return run_pass(pass, true);
  }

  std::expected<void, Error> verify() {
    if (!options_.verify) return {};
    std::uint64_t total = 0;
    for (const auto& c : copied_chunks_) total += c.bytes;
    Progress progress(progress_, terminal_, "verifying", total);
    VerifySink sink(*target_);
    FetchEvents events{[&](std::int64_t n) { progress.add(n); },
                       [](std::size_t) -> std::expected<void, Error> { return {}; },
                       [&]() -> std::expected<void, Error> {
                         progress.show();
                         return {};
                       }};
    if (auto fetched = fetch_chunks(client_, copied_chunks_, options_.connections, sink, events); !fetched)
      return fetched;
    const double seconds = progress.finish();
    if (sink.differing() > 0)
      return std::unexpected(Error{exit_data, "verify: " + std::to_string(sink.differing()) +
                                                  " requests differ from the image, the first from offset " +
                                                  std::to_string(sink.first_difference().value_or(0))});
    note("verified " + human_bytes(total) + " in " + seconds_text(seconds) + ": the image matches");
    return {};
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

  std::optional<std::string> reason_against(const BackupState& saved) {
    if (saved.disk != options_.disk) return "the state is of another disk, " + saved.disk;
    if (saved.virtual_size != info_.virtual_size)
      return "the virtual size changed from " + std::to_string(saved.virtual_size) + " to " +
             std::to_string(info_.virtual_size);
    auto size = target_->size();
    if (!size || *size != saved.virtual_size) return options_.target + " is not the size its state says";
    return std::nullopt;
  }

  // Copies the pass's ranges (after those already done) into the image, recording the pass as
  // pending first and its id once the image is on stable storage.
  std::expected<void, Error> run_pass(const PendingPass& pass, bool fresh) {
    state_.pending = pass;
    if (auto saved = save_state(state_file_, state_); !saved) return saved;
    if (fresh) {
      if (auto made = target_->recreate(info_.virtual_size); !made) return made;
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
          return {};
        },
        [&]() -> std::expected<void, Error> {
          progress.show();
          if (Progress::Clock::now() - last_checkpoint < checkpoint_interval || done == state_.pending->done)
            return {};
          last_checkpoint = Progress::Clock::now();
          if (auto synced = target_->sync(); !synced) return synced;
          state_.pending->done = done;
          return save_state(state_file_, state_);
        }};
    if (auto fetched = fetch_chunks(client_, chunks, options_.connections, sink, events); !fetched) {
      progress.finish();
      return fetched;
    }
    const double seconds = progress.finish();
    if (auto synced = target_->sync(); !synced) return synced;
    state_.id = pass.id;
    state_.pending.reset();
    state_.virtual_size = info_.virtual_size;
    if (auto saved = save_state(state_file_, state_); !saved) return saved;
    copied_chunks_.insert(copied_chunks_.end(), chunks.begin(), chunks.end());

    const std::uint64_t skipped = info_.virtual_size - std::min(info_.virtual_size, total_bytes(pass.ranges));
    const double rate = seconds > 0 ? static_cast<double>(total) / seconds : 0;
    note(std::string(pass.kind == PassKind::full ? "full" : "incremental") + " copy done: read " +
         human_bytes(total) + " in " + seconds_text(seconds) + " (" + human_bytes(static_cast<std::uint64_t>(rate)) +
         "/s), skipped " + human_bytes(skipped) + (pass.kind == PassKind::full ? " as unallocated" : " as unchanged") +
         "; " + options_.target + " holds change-tracking id " + pass.id);
    return {};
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
  std::vector<Chunk> copied_chunks_;
};

}  // namespace

int run_backup(const Options& options, std::FILE* out, std::FILE* progress, bool progress_terminal, std::FILE* err) {
  Run run(options, out, progress, progress_terminal);
  auto done = run.go();
  if (done) done = run.verify();
  if (!done) {
    std::fprintf(err, "vdiskd-backup: %s\n", done.error().text.c_str());
    return done.error().status;
  }
  return exit_copied;
}

}  // namespace vdiskd::backup
