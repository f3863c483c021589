/*
 * Saves the bytes a pass is about to replace in a disk image, and rebuilds an older state of that
 * image into a separate file. save_delta writes a sparse delta and a JSON index and returns the
 * index's checksum; apply_delta accepts an index when it matches the checksum kept in the state,
 * then checks the bytes it names. Listing and restoring both start in load_checked, which refuses
 * an image that does not fit its state. A restore copies the image and lays deltas over the copy,
 * newest point first, so the order of BackupState::points matters.
 */
#include "backup/restore_points.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "backup/progress.h"

namespace vdiskd::backup {

namespace {

// A delta's ranges are checksummed in pieces of this size at most, so a damaged byte is found
// within a few MiB.
constexpr std::uint64_t piece_bytes = 4 << 20;
// Bounds the memory of a copy, not the unit of a checksum: a delta entry of 4 MiB passes through
// in four steps of this size.
constexpr std::size_t copy_buffer = 1 << 20;

// The state comes from XXH3_createState, which allocates with its own alignment, so plain delete
// must not release it.
struct HashDeleter {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};

// A 128-bit XXH3 hash fed in steps. How the bytes are divided among add calls does not change the
// result, so a range can be hashed in one call when saved and in several when restored.
class KeyedHash {
 public:
  // XXH3 keeps a pointer to the secret instead of a copy, so the string has to outlive this
  // object; a temporary would leave it dangling. The library also needs a secret of at least
  // XXH3_SECRET_SIZE_MIN bytes.
  explicit KeyedHash(const std::string& secret) : state_(XXH3_createState()) {
    XXH3_128bits_reset_withSecret(state_.get(), secret.data(), secret.size());
  }
  void add(const void* data, std::size_t n) { XXH3_128bits_update(state_.get(), data, n); }
  // Feeds the number as eight bytes, lowest first, whatever the byte order of the machine: 258
  // goes in as 02 01 00 00 00 00 00 00. A state and its deltas thus check the same on another
  // host.
  void add_number(std::uint64_t v) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    add(bytes, sizeof bytes);
  }
  // Taking the digest leaves the state as it was. The canonical form fixes the byte order, so the
  // text does not depend on the machine either.
  std::string hex() const {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_.get()));
    return to_hex(std::string(reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest));
  }

 private:
  std::unique_ptr<XXH3_state_t, HashDeleter> state_;
};

// If the first byte is zero and every byte equals the one after it, all are zero; comparing the
// buffer with itself shifted by one tests that in a single memcmp. An empty buffer counts as zero.
bool all_zero(const std::byte* p, std::size_t n) {
  return n == 0 || (p[0] == std::byte{0} && std::memcmp(p, p + 1, n - 1) == 0);
}

// Sorted, overlaps and neighbours merged, cut at `size`.
RangeList normalized(RangeList ranges, std::uint64_t size) {
  // Sorting first means a range can only touch or overlap the last one put out. With size 30,
  // {0,10} {10,5} {12,20} become {0,15} and then, the last cut to 18 bytes, {0,30}.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
  RangeList out;
  for (Range r : ranges) {
    if (r.offset >= size || r.length == 0) continue;
    // The offset is below `size` here, so the subtraction cannot wrap.
    r.length = std::min(r.length, size - r.offset);
    if (!out.empty() && r.offset <= out.back().offset + out.back().length) {
      // The larger end wins, because a range may lie wholly inside the one before it.
      const std::uint64_t end = std::max(out.back().offset + out.back().length, r.offset + r.length);
      out.back().length = end - out.back().offset;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Gives an empty string for a file that cannot be opened, which apply_delta treats like a missing
// index.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// UTC, 20 characters long for a four-digit year: 0 gives 1970-01-01T00:00:00Z. The TIME column of
// list_points is as wide.
std::string time_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm {};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Bytes the file takes up on disk; st_blocks counts units of 512. A delta is sized like the whole
// disk, so st_size would say nothing about its cost. A file that cannot be examined counts as 0.
std::uint64_t allocated(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace

// SIGKILL cannot be caught, so no destructor runs and no buffer is flushed, as in a real crash.
void test_kill_point(const char* moment) {
  const char* wanted = std::getenv("VDISKD_BACKUP_TEST_KILL");
  if (wanted != nullptr && std::strcmp(wanted, moment) == 0) ::raise(SIGKILL);
}

bool test_fault(const char* fault) {
  const char* wanted = std::getenv("VDISKD_BACKUP_TEST_FAULT");
  return wanted != nullptr && std::strcmp(wanted, fault) == 0;
}

void test_pause_point() {
  const char* flag = std::getenv("VDISKD_BACKUP_TEST_PAUSE");
  if (flag == nullptr || *flag == '\0') return;
  { std::ofstream(flag) << "paused\n"; }
  std::error_code ec;
  // 6000 waits of 10 ms make the minute. If the file could not be created or examined, exists()
  // gives false and the run goes on at once.
  for (int i = 0; i < 6000 && std::filesystem::exists(flag, ec); ++i) ::usleep(10000);
}

std::string keyed_checksum(const std::string& secret, std::string_view data) {
  KeyedHash hash(secret);
  hash.add(data.data(), data.size());
  return hash.hex();
}

// Walks the ranges as if their bytes were joined end to end, placing a piece every `step` bytes
// but never closer than a piece's length, so pieces do not overlap when the ranges do not. One
// range of 64 MiB gives 64 pieces, 1 MiB apart; one of 1 MiB has a step of 16 KiB, raised to 64
// KiB, and gives 16. Ranges without bytes give an empty sample.
RangeList pick_sample(const RangeList& ranges) {
  constexpr std::uint64_t pieces = 64, piece = 64 << 10;
  std::uint64_t total = 0;
  for (const Range& r : ranges) total += r.length;
  RangeList sample;
  if (total == 0) return sample;
  const std::uint64_t step = std::max<std::uint64_t>(total / pieces, 1);
  std::uint64_t next = 0, before = 0;  // the next sample's position in the ranges' bytes
  for (const Range& r : ranges) {
    while (next < before + r.length && sample.size() < pieces) {
      // `before` counts the bytes of the ranges already passed, so the difference is the position
      // inside this one. The piece is cut at the range's end and does not run on into the next.
      const std::uint64_t offset = r.offset + (next - before);
      sample.push_back({offset, std::min(piece, r.offset + r.length - offset)});
      next += std::max(step, piece);
    }
    before += r.length;
  }
  return sample;
}

// Hashes the place and length of every piece along with its bytes, so equal bytes at another
// offset give another checksum. The result carries the sample itself, which lets identity_mismatch
// read the same pieces again later.
std::expected<TargetIdentity, Error> identify(const TargetFile& image, const std::string& secret, RangeList sample) {
  auto st = image.stat();
  if (!st) return std::unexpected(st.error());
  KeyedHash hash(secret);
  std::vector<std::byte> buffer;
  for (const Range& r : sample) {
    // Fails rather than hashing less, since a checksum over fewer bytes could not be compared.
    if (r.offset + r.length > st->size) return std::unexpected(Error{exit_usage, image.path() + " is shorter than its sample"});
    buffer.resize(r.length);
    if (auto read = image.read(r.offset, buffer); !read) return std::unexpected(read.error());
    hash.add_number(r.offset);
    hash.add_number(r.length);
    hash.add(buffer.data(), buffer.size());
  }
  return TargetIdentity{st->device, st->inode, st->size, st->mtime_ns, std::move(sample), hash.hex()};
}

// Three outcomes: an error when the image cannot be examined, a text when it does not match, an
// empty optional when it does. The tests run from cheap to dear, so the sample is read last, after
// the stat fields agree.
std::expected<std::optional<std::string>, Error> identity_mismatch(const TargetFile& image, const BackupState& state) {
  if (!state.identity || state.secret.empty())
    return std::optional<std::string>("the state does not say which file " + image.path() + " is");
  const TargetIdentity& known = *state.identity;
  auto st = image.stat();
  if (!st) return std::unexpected(st.error());
  if (st->device != known.device || st->inode != known.inode)
    return std::optional<std::string>(image.path() + " is another file than the one its state describes (device " +
                                      std::to_string(st->device) + " inode " + std::to_string(st->inode) +
                                      ", the state says device " + std::to_string(known.device) + " inode " +
                                      std::to_string(known.inode) + ")");
  if (st->size != known.size) return std::optional<std::string>(image.path() + " is not the size its state says");
  // A pending pass changes both the time of last write and the sampled bytes, so the two tests
  // below would refuse an image whose run was merely cut short.
  if (state.pending) return std::optional<std::string>();
  if (st->mtime_ns != known.mtime_ns)
    return std::optional<std::string>(image.path() + " was written by something else since the last run (its time of "
                                      "last write is not the one its state records)");
  auto now = identify(image, state.secret, known.sample);
  if (!now) return std::unexpected(now.error());
  if (now->checksum != known.checksum)
    return std::optional<std::string>(image.path() + " does not hold what the last run wrote (checksum)");
  return std::optional<std::string>();
}

// `file` is a stored name as free_delta_name makes it, not the id: the two differ when the id
// needs escaping or had to take a suffix.
std::string delta_path(const std::string& target, const std::string& file) {
  return points_folder(target) + "/" + file + ".delta";
}
std::string delta_index_path(const std::string& target, const std::string& file) {
  return delta_path(target, file) + ".json";
}

// Escaping keeps a slash in an id from naming another folder. If a listed delta has the name
// already, the next tries are `name~2`, `name~3` and so on, so saving does not overwrite a delta
// still needed. The list is finite, so the loop ends.
std::string free_delta_name(const BackupState& state, const std::string& id) {
  const std::string base = encode_segment(id);
  std::string name = base;
  for (int n = 2;; ++n) {
    bool used = std::any_of(state.points.begin(), state.points.end(),
                            [&](const RestorePoint& p) { return p.has_delta && p.file == name; });
    if (!used) return name;
    name = base + "~" + std::to_string(n);
  }
}

std::expected<std::string, Error> save_delta(const std::string& target, const TargetFile& image,
                                             const RangeList& ranges, std::uint64_t size, const std::string& secret,
                                             const std::string& file) {
  std::error_code ec;
  std::filesystem::create_directory(points_folder(target), ec);
  if (ec) return std::unexpected(Error{exit_usage, "cannot make " + points_folder(target) + ": " + ec.message()});
  // Set on every save, so a folder that already existed gets mode 0700 too.
  std::filesystem::permissions(points_folder(target), std::filesystem::perms::owner_all, ec);
  auto delta = TargetFile::create(delta_path(target, file));
  if (!delta) return std::unexpected(delta.error());
  if (auto sized = delta->recreate(size); !sized) return std::unexpected(sized.error());

  // Overlapping ranges would otherwise be saved and counted twice.
  const RangeList merged = normalized(ranges, size);
  std::uint64_t total = 0, saved = 0;
  for (const Range& r : merged) total += r.length;
  nlohmann::json entries = nlohmann::json::array();
  auto zeros = [&](std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    // Neighbouring runs of zeros are one entry: they need no checksum and no bytes.
    if (!entries.empty() && entries.back()[2].is_null() &&
        entries.back()[0].get<std::uint64_t>() + entries.back()[1].get<std::uint64_t>() == offset) {
      // Zeros at {0,4096} followed by zeros at {4096,8192} leave one entry, {0,12288,null}.
      entries.back()[1] = entries.back()[1].get<std::uint64_t>() + length;
      return;
    }
    entries.push_back({offset, length, nullptr});
  };
  std::vector<std::byte> buffer;
  bool halfway = false;
  // Holes count as saved bytes too, so `saved` reaches `total` and the halfway moment comes even
  // for a range of zeros. The flag makes it happen once.
  auto advance = [&](std::uint64_t n) {
    saved += n;
    if (!halfway && saved * 2 >= total) {
      halfway = true;
      test_kill_point("delta");
    }
  };
  for (const Range& r : merged) {
    const std::uint64_t end = r.offset + r.length;
    std::uint64_t at = r.offset;
    while (at < end) {
      auto data = image.next_data(at);
      if (!data) return std::unexpected(data.error());
      // No data before the range's end: the rest is a hole, recorded without reading it.
      if (!*data || (*data)->offset >= end) {
        zeros(at, end - at);
        advance(end - at);
        break;
      }
      if ((*data)->offset > at) {
        zeros(at, (*data)->offset - at);
        advance((*data)->offset - at);
        at = (*data)->offset;
      }
      // A piece ends at the range's end, at 4 MiB or where the data stops, whichever comes first.
      // For a range of 10 MiB with data in its first 6, the pieces are 0 to 4 and 4 to 6 MiB, and
      // the rest is one run of zeros.
      const std::uint64_t piece_end = std::min({end, at + piece_bytes, (*data)->offset + (*data)->length});
      buffer.resize(piece_end - at);
      if (auto read = image.read(at, buffer); !read) return std::unexpected(read.error());
      // Blocks that are allocated but hold zeros are recorded like a hole, so they take no room in
      // the delta.
      if (all_zero(buffer.data(), buffer.size())) {
        zeros(at, buffer.size());
      } else {
        // Offset, length, bytes: apply_delta must feed its hash in this same order.
        KeyedHash hash(secret);
        hash.add_number(at);
        hash.add_number(buffer.size());
        hash.add(buffer.data(), buffer.size());
        if (auto put = delta->put(at, buffer, true); !put) return std::unexpected(put.error());
        entries.push_back({at, buffer.size(), hash.hex()});
      }
      advance(piece_end - at);
      at = piece_end;
    }
  }
  // The bytes reach stable storage before the index that names them, so a crash between the two
  // leaves no index pointing at unsaved data.
  if (auto synced = delta->sync(); !synced) return std::unexpected(synced.error());
  nlohmann::json index = {{"virtual_size", size}, {"ranges", std::move(entries)}};
  const std::string text = index.dump() + "\n";
  if (auto written = replace_file_durably(delta_index_path(target, file), text); !written)
    return std::unexpected(written.error());
  // Covers the exact text written, final newline included, because apply_delta hashes the file as
  // read.
  return keyed_checksum(secret, text);
}

// The state passed in has to list every delta still wanted, a freshly saved one included: what it
// does not name is deleted. Files with other endings stay.
void sweep_points(const std::string& target, const BackupState& state) {
  std::set<std::string> kept;
  for (const RestorePoint& p : state.points) {
    if (!p.has_delta) continue;
    kept.insert(std::filesystem::path(delta_path(target, p.file)).filename().string());
    kept.insert(std::filesystem::path(delta_index_path(target, p.file)).filename().string());
  }
  std::error_code ec;
  // If the folder does not exist, the error code takes the failure and the loop has nothing to
  // visit.
  for (const auto& entry : std::filesystem::directory_iterator(points_folder(target), ec)) {
    const std::string name = entry.path().filename().string();
    // No kept name ends in .tmp, so a temporary index is removed whenever one is found.
    if ((name.ends_with(".delta") || name.ends_with(".delta.json") || name.ends_with(".delta.json.tmp")) &&
        !kept.contains(name))
      std::filesystem::remove(entry.path(), ec);
  }
}

namespace {

// What load_checked hands over. The image is empty while the checks run and set in every
// successful result, so restore_point dereferences it without asking.
struct Loaded {
  BackupState state;
  std::optional<TargetFile> image;
};

// The state and the image it describes, checked to be that image.
std::expected<Loaded, Error> load_checked(const Options& options) {
  auto loaded = load_state(state_path(options.target));
  // A state that cannot be used and one that does not exist are told apart: the first is an error
  // from load_state, the second an empty optional.
  if (!loaded) return std::unexpected(Error{exit_usage, state_path(options.target) + " is unusable (" + loaded.error() + ")"});
  if (!*loaded) return std::unexpected(Error{exit_usage, "there is no " + state_path(options.target)});
  Loaded out{std::move(**loaded), std::nullopt};
  auto image = TargetFile::open_to_read(options.target);
  if (!image) return std::unexpected(image.error());
  auto mismatch = identity_mismatch(*image, out.state);
  if (!mismatch) return std::unexpected(mismatch.error());
  if (*mismatch)
    return std::unexpected(Error{exit_usage, **mismatch + ": its restore points cannot be built from it"});
  out.image.emplace(std::move(*image));
  return out;
}

// Lays one delta over `out`, checking every checksum. A failure leaves `out` incomplete.
std::expected<void, Error> apply_delta(const Options& options, const BackupState& state, const RestorePoint& point,
                                       TargetFile& out) {
  const std::string index_file = delta_index_path(options.target, point.file);
  const std::string text = read_text(index_file);
  // Checked before parsing, against the checksum in the state, so an index swapped with that of
  // another point is refused as well as a damaged one.
  if (text.empty() || keyed_checksum(state.secret, text) != point.index_checksum)
    return std::unexpected(Error{exit_data, index_file + " is missing or damaged (its checksum differs)"});
  auto delta = TargetFile::open_to_read(delta_path(options.target, point.file));
  // Given the data status whatever the cause: the state promised this file.
  if (!delta) return std::unexpected(Error{exit_data, delta.error().text});
  nlohmann::json index;
  try {
    index = nlohmann::json::parse(text);
    if (index.at("virtual_size").get<std::uint64_t>() != state.virtual_size)
      return std::unexpected(Error{exit_data, index_file + " is of a disk of another size"});
  } catch (const std::exception& e) {
    return std::unexpected(Error{exit_data, index_file + ": " + e.what()});
  }
  std::vector<std::byte> buffer;
  for (const auto& entry : index.at("ranges")) {
    const auto offset = entry.at(0).get<std::uint64_t>(), length = entry.at(1).get<std::uint64_t>();
    // Comparing with the space left after `offset` avoids adding the two, which could wrap around
    // for huge values.
    if (offset > state.virtual_size || length > state.virtual_size - offset)
      return std::unexpected(Error{exit_data, index_file + " names a range past the disk's end"});
    if (entry.at(2).is_null()) {
      // The bytes must be cleared, not skipped: `out` still holds the newer point's data there.
      if (auto cleared = out.clear(offset, length); !cleared) return cleared;
      continue;
    }
    KeyedHash hash(state.secret);
    hash.add_number(offset);
    hash.add_number(length);
    for (std::uint64_t at = offset; at < offset + length;) {
      buffer.resize(std::min<std::uint64_t>(copy_buffer, offset + length - at));
      if (auto read = delta->read(at, buffer); !read) return std::unexpected(Error{exit_data, read.error().text});
      hash.add(buffer.data(), buffer.size());
      // Bytes are written before their checksum is known, which saves holding a whole entry in
      // memory. That is acceptable because restore_point deletes the output when this method
      // fails.
      if (auto put = out.put(at, buffer, false); !put) return put;
      at += buffer.size();
    }
    if (hash.hex() != entry.at(2).get<std::string>())
      return std::unexpected(Error{exit_data, delta_path(options.target, point.file) + " is damaged: the bytes at " +
                                                  std::to_string(offset) + " (" + std::to_string(length) +
                                                  ") do not match their checksum"});
  }
  return {};
}

}  // namespace

int list_points(const Options& options, std::FILE* out, std::FILE* err) {
  auto loaded = load_checked(options);
  if (!loaded) {
    std::fprintf(err, "vdiskd-backup: %s\n", loaded.error().text.c_str());
    return loaded.error().status;
  }
  const BackupState& state = loaded->state;
  // The rows are built once as JSON and serve both outputs, so the table and --json cannot
  // disagree.
  nlohmann::json list = nlohmann::json::array();
  for (const RestorePoint& p : state.points) {
    const std::uint64_t delta = p.has_delta ? allocated(delta_path(options.target, p.file)) : 0;
    list.push_back({{"id", p.id}, {"time", time_text(p.time)}, {"changed_bytes", p.changed_bytes}, {"delta_bytes", delta}});
  }
  // Comes before the test for an empty list, so a script gets `[]` and not a sentence.
  if (options.json) {
    std::fprintf(out, "%s\n", list.dump().c_str());
    return exit_copied;
  }
  if (list.empty()) {
    std::fprintf(out, "%s holds no restore point yet\n", options.target.c_str());
    return exit_copied;
  }
  std::fprintf(out, "%-20s  %10s  %10s  %s\n", "TIME", "CHANGED", "DELTA", "ID");
  for (const auto& p : list)
    std::fprintf(out, "%-20s  %10s  %10s  %s\n", p["time"].get<std::string>().c_str(),
                 human_bytes(p["changed_bytes"].get<std::uint64_t>()).c_str(),
                 human_bytes(p["delta_bytes"].get<std::uint64_t>()).c_str(), p["id"].get<std::string>().c_str());
  return exit_copied;
}

int restore_point(const Options& options, std::FILE* out, std::FILE* err) {
  auto fail = [&](const Error& e) {
    std::fprintf(err, "vdiskd-backup: %s\n", e.text.c_str());
    return e.status;
  };
  auto loaded = load_checked(options);
  if (!loaded) return fail(loaded.error());
  const BackupState& state = loaded->state;
  const TargetFile& image = *loaded->image;
  auto found = std::find_if(state.points.begin(), state.points.end(),
                            [&](const RestorePoint& p) { return p.id == options.point; });
  if (found == state.points.end())
    return fail(Error{exit_usage, "there is no restore point " + options.point + " (vdiskd-backup points " +
                                      options.target + " lists them)"});
  // Points are ordered newest first, so this index is also how far back the deltas must reach.
  const auto last = static_cast<std::size_t>(found - state.points.begin());
  // Checked before anything is written. Point 0 is left out because the image itself can stand for
  // it; each older one is reached through its own delta. Restoring points[2] needs those of 1 and
  // 2.
  for (std::size_t j = 1; j <= last; ++j)
    if (!state.points[j].has_delta) return fail(Error{exit_data, "the delta of point " + state.points[j].id + " is missing"});
  std::error_code ec;
  // Compares the files, not the spelling of their paths, so a link to the image is caught too. It
  // has to precede create, and the removal in `failed`, which would both act on the image.
  if (std::filesystem::equivalent(options.out, options.target, ec))
    return fail(Error{exit_usage, "OUT is TARGET itself"});

  const auto started = Progress::Clock::now();
  auto created = TargetFile::create(options.out);
  if (!created) return fail(created.error());
  TargetFile& restored = *created;
  // For failures after OUT was created: removes the half-built file so that it cannot pass for a
  // restored disk. Earlier failures use `fail` and leave OUT alone.
  auto failed = [&](const Error& e) {
    std::filesystem::remove(options.out, ec);
    return fail(e);
  };
  if (auto sized = restored.recreate(state.virtual_size); !sized) return failed(sized.error());
  // The newest point is the image: its data, holes left as holes.
  std::vector<std::byte> buffer;
  for (std::uint64_t at = 0;;) {
    auto data = image.next_data(at);
    if (!data) return failed(data.error());
    if (!*data) break;
    const std::uint64_t end = std::min((*data)->offset + (*data)->length, state.virtual_size);
    for (at = (*data)->offset; at < end;) {
      // In the kernel where it can (no copy through this process, a shared extent on file
      // systems that clone), else through a buffer.
      loff_t from = static_cast<loff_t>(at), to = static_cast<loff_t>(at);
      // May copy less than asked, hence the loop; a request is at most 1 GiB. Passing the offsets
      // explicitly leaves the descriptors' own positions untouched.
      const ssize_t n = ::copy_file_range(image.descriptor(), &from, restored.descriptor(), &to,
                                          static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1u << 30)), 0);
      if (n > 0) {
        at += static_cast<std::uint64_t>(n);
        continue;
      }
      // Reached when the kernel copied nothing or refused. One buffer is moved by hand, then the
      // next round tries the kernel again.
      buffer.resize(std::min<std::uint64_t>(copy_buffer, end - at));
      if (auto read = image.read(at, buffer); !read) return failed(read.error());
      if (auto put = restored.put(at, buffer, true); !put) return failed(put.error());
      at += buffer.size();
    }
    if (at >= state.virtual_size) break;
  }
  // Where two deltas cover the same bytes, the older point's must be laid last, so the order
  // cannot be reversed. A delta on point 0 is applied first if there is one.
  for (std::size_t j = 0; j <= last; ++j) {
    if (!state.points[j].has_delta) continue;
    if (auto applied = apply_delta(options, state, state.points[j], restored); !applied) return failed(applied.error());
  }
  // Success is reported after this, so the message means the data was synced.
  if (auto synced = restored.sync(); !synced) return failed(synced.error());
  const double seconds = std::chrono::duration<double>(Progress::Clock::now() - started).count();
  std::fprintf(out, "restored point %s of %s (%s) to %s in %.1f s\n", found->id.c_str(), options.target.c_str(),
               time_text(found->time).c_str(), options.out.c_str(), seconds);
  return exit_copied;
}

}  // namespace vdiskd::backup
