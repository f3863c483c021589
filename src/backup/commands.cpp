// The repository's own commands (init, points, restore, check, forget) and the program's entry.

#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backup/backup_run.h"
#include "backup/file_ops.h"
#include "backup/image_writer.h"
#include "backup/progress.h"
#include "backup/repository.h"
#include "backup/work_queue.h"

namespace vdiskd::backup {

namespace {

int failed(const Output& output, const Error& error) {
  std::fprintf(output.err, "vdiskd-backup: %s\n", error.text.c_str());
  return error.status;
}

void note(const Output& output, const std::string& text) {
  std::fprintf(output.notes, "%s\n", text.c_str());
  std::fflush(output.notes);
}

// `inner` is `outer` or lies inside it, after following links; paths that do not exist yet are
// judged by their nearest existing folder.
bool inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::error_code ec;
  const auto a = std::filesystem::weakly_canonical(std::filesystem::absolute(inner, ec), ec);
  const auto b = std::filesystem::weakly_canonical(std::filesystem::absolute(outer, ec), ec);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

std::string joined(const std::set<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::expected<std::unique_ptr<Repository>, Error> open_locked(const Options& options, Repository::LockKind kind) {
  auto repo = Repository::open(options.repo, options.encrypt_key_file);
  if (!repo) return repo;
  if (auto locked = (*repo)->lock(kind); !locked) return std::unexpected(locked.error());
  return repo;
}

}  // namespace

int run_init(const Options& options, const Output& output) {
  const std::uint64_t chunk_size = options.chunk_size != 0 ? options.chunk_size : default_chunk_size;
  if (auto made = Repository::init(options.repo, options.encrypt_key_file, chunk_size); !made)
    return failed(output, made.error());
  note(output, "made the repository " + options.repo + " (chunks of " + human_bytes(chunk_size) +
                   (options.encrypt_key_file.empty() ? "" : ", encrypted with the key in " + options.encrypt_key_file) +
                   ")");
  return exit_ok;
}

int run_points(const Options& options, const Output& output) {
  auto repo = Repository::open(options.repo, options.encrypt_key_file);
  if (!repo) return failed(output, repo.error());
  std::vector<Error> damaged;
  auto points = (*repo)->points(&damaged);
  if (!points) return failed(output, points.error());
  for (const auto& e : damaged) std::fprintf(output.err, "vdiskd-backup: %s\n", e.text.c_str());
  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : *points)
      list.push_back({{"id", p.id},
                      {"time", utc_text(p.time)},
                      {"disk", p.disk},
                      {"size", p.virtual_size},
                      {"kind", p.kind},
                      {"changed_bytes", p.changed_bytes},
                      {"stored_bytes", p.stored_bytes}});
    std::fputs((list.dump() + "\n").c_str(), output.out);
  } else if (points->empty()) {
    std::fputs("no points\n", output.out);
  } else {
    std::fprintf(output.out, "%-26s %-20s %-11s %10s %10s %10s  %s\n", "ID", "TIME", "KIND", "SIZE", "CHANGED",
                 "STORED", "DISK");
    for (const auto& p : *points)
      std::fprintf(output.out, "%-26s %-20s %-11s %10s %10s %10s  %s\n", p.id.c_str(), utc_text(p.time).c_str(),
                   p.kind.c_str(), human_bytes(p.virtual_size).c_str(), human_bytes(p.changed_bytes).c_str(),
                   human_bytes(p.stored_bytes).c_str(), p.disk.c_str());
  }
  return damaged.empty() ? exit_ok : exit_data;
}

int run_restore(const Options& options, const Output& output) {
  const auto started = std::chrono::steady_clock::now();
  const std::filesystem::path out = options.out;
  if (inside(out, options.repo))
    return failed(output, Error{exit_usage, "OUT " + options.out + " lies inside the repository " + options.repo});
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(out, ec)) && !options.force)
    return failed(output, Error{exit_usage, options.out + " exists (--force replaces it)"});
  if (std::filesystem::is_directory(out, ec)) return failed(output, Error{exit_usage, options.out + " is a folder"});
  auto repo = open_locked(options, Repository::LockKind::shared);
  if (!repo) return failed(output, repo.error());
  const auto index = (*repo)->index_path(options.point);
  if (options.point.find('/') != std::string::npos || !std::filesystem::exists(index, ec))
    return failed(output, Error{exit_usage, "there is no point " + options.point + " in " + options.repo +
                                                " (vdiskd-backup points lists them)"});
  auto point = (*repo)->read_index(index);
  if (!point) return failed(output, point.error());

  const auto format = parse_image_format(options.format);
  const std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temporary =
      folder / (".tmp-" + out.filename().string() + "-" + std::to_string(::getpid()));
  auto writer = create_image_writer(*format, temporary, point->virtual_size);
  if (!writer) return failed(output, Error{exit_usage, writer.error()});
  // Whatever stops the restore before its rename leaves no temporary behind.
  struct Remove {
    std::filesystem::path path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{temporary};

  const std::uint64_t chunk_size = point->chunk_size;
  const std::size_t count = point->chunks.size();
  Progress progress(output.progress, output.terminal, "restore", point->virtual_size);
  // The chunks are read and checked by the work queue, up to a window ahead, and written in
  // order as each is ready: the image's writes overlap the reading of what follows.
  struct Slot {
    std::vector<std::byte> content;
    std::optional<Error> error;
    bool ready = false;
  };
  const std::size_t window = 4 * WorkQueue::default_threads();
  std::vector<Slot> slots(window);
  std::mutex mutex;
  std::condition_variable wake;
  WorkQueue queue;
  std::size_t submitted = 0;
  auto length_of = [&](std::size_t i) {
    return std::min<std::uint64_t>(chunk_size, point->virtual_size - i * chunk_size);
  };
  for (std::size_t i = 0; i < count; ++i) {
    for (; submitted < count && submitted < i + window; ++submitted) {
      const std::size_t n = submitted;
      if (point->chunks[n].empty()) {
        std::lock_guard lock(mutex);
        slots[n % window].ready = true;
        continue;
      }
      queue.submit([&, n]() -> std::expected<void, Error> {
        auto content = (*repo)->load_chunk(point->chunks[n], length_of(n));
        std::lock_guard lock(mutex);
        Slot& slot = slots[n % window];
        if (content) slot.content = std::move(*content);
        else slot.error = Error{content.error().status, content.error().text + " (point " + point->id + ")"};
        slot.ready = true;
        wake.notify_all();
        return {};
      });
    }
    Slot& slot = slots[i % window];
    std::vector<std::byte> content;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return slot.ready; });
      if (slot.error) {
        progress.finish();
        return failed(output, *slot.error);
      }
      content = std::move(slot.content);
      slot = Slot{};
    }
    if (!content.empty()) {
      if (auto written = (*writer)->write(i * chunk_size, content); !written) {
        progress.finish();
        return failed(output, Error{exit_usage, written.error()});
      }
    }
    progress.add(static_cast<std::int64_t>(length_of(i)));
    if (i % 16 == 0) progress.show();
  }
  if (auto finished = (*writer)->finish(); !finished) {
    progress.finish();
    return failed(output, Error{exit_usage, finished.error()});
  }
  writer->reset();
  const double seconds = progress.finish();
  if (file_ops().rename(temporary.c_str(), out.c_str()) != 0)
    return failed(output, Error{exit_usage, "cannot rename " + temporary.string() + " to " + out.string() + ": " +
                                               std::strerror(errno)});
  remove.keep = true;
  if (auto synced = sync_folder(folder); !synced) return failed(output, synced.error());
  note(output, "restored point " + point->id + " of " + point->disk + " (" + human_bytes(point->virtual_size) +
                   ") to " + options.out + " as " + options.format);
  if (options.json)
    std::fputs((nlohmann::json{{"command", "restore"},
                               {"status", 0},
                               {"point", point->id},
                               {"disk", point->disk},
                               {"out", options.out},
                               {"format", options.format},
                               {"size", point->virtual_size},
                               {"seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()}}
                    .dump() +
                "\n")
                   .c_str(),
               output.out);
  (void)seconds;
  return exit_ok;
}

int run_check(const Options& options, const Output& output) {
  auto repo = open_locked(options, Repository::LockKind::shared);
  if (!repo) return failed(output, repo.error());
  auto files = (*repo)->index_files();
  if (!files) return failed(output, files.error());

  std::vector<std::string> problems;
  std::set<std::string> damaged_files, affected;
  std::map<std::string, std::pair<std::uint64_t, std::set<std::string>>> chunks;  // name: size, points
  std::size_t good_points = 0;
  for (const auto& file : *files) {
    auto point = (*repo)->read_index(file);
    if (!point) {
      problems.push_back(point.error().text);
      damaged_files.insert(file.string());
      affected.insert(file.stem().string());
      continue;
    }
    ++good_points;
    for (std::size_t i = 0; i < point->chunks.size(); ++i) {
      if (point->chunks[i].empty()) continue;
      auto& entry = chunks[point->chunks[i]];
      entry.first = std::min<std::uint64_t>(point->chunk_size, point->virtual_size - i * point->chunk_size);
      entry.second.insert(point->id);
    }
  }

  std::mutex mutex;
  auto bad_chunk = [&](const std::string& name, const std::string& why) {
    std::lock_guard lock(mutex);
    const auto& points = chunks.at(name).second;
    problems.push_back(why + "; it is part of point(s) " + joined(points));
    damaged_files.insert((*repo)->chunk_path(name).string());
    affected.insert(points.begin(), points.end());
  };
  std::uint64_t total = 0;
  for (const auto& [name, entry] : chunks) total += entry.first;
  Progress progress(output.progress, output.terminal, options.read_data ? "checking chunks" : "checking names",
                    options.read_data ? total : chunks.size());
  {
    WorkQueue queue;
    for (const auto& [name, entry] : chunks) {
      const std::string n = name;
      const std::uint64_t size = entry.first;
      queue.submit([&, n, size]() -> std::expected<void, Error> {
        if (options.read_data) {
          auto content = (*repo)->load_chunk(n, size);
          if (!content) bad_chunk(n, content.error().text);
        } else {
          struct stat st {};
          if (::stat((*repo)->chunk_path(n).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            bad_chunk(n, "chunk " + (*repo)->chunk_path(n).string() + " is missing");
        }
        std::lock_guard lock(mutex);
        progress.add(options.read_data ? static_cast<std::int64_t>(size) : 1);
        return {};
      });
      std::lock_guard lock(mutex);
      progress.show();
    }
    (void)queue.wait();
  }
  progress.finish();
  std::sort(problems.begin(), problems.end());
  for (const auto& p : problems) std::fprintf(output.err, "vdiskd-backup: %s\n", p.c_str());
  std::string summary = "checked " + std::to_string(files->size()) + " point(s) and " + std::to_string(chunks.size()) +
                        " chunk(s)" + (options.read_data ? ", every chunk's content read" : "");
  if (problems.empty()) note(output, summary + ": no faults");
  else
    std::fprintf(output.err, "vdiskd-backup: %s: %zu fault(s); affected point(s): %s\n", summary.c_str(),
                 problems.size(), joined(affected).c_str());
  const int status = problems.empty() ? exit_ok : exit_data;
  if (options.json)
    std::fputs((nlohmann::json{{"command", "check"},
                               {"status", status},
                               {"points", files->size()},
                               {"chunks", chunks.size()},
                               {"read_data", options.read_data},
                               {"damaged_files", damaged_files},
                               {"affected_points", affected}}
                    .dump() +
                "\n")
                   .c_str(),
               output.out);
  (void)good_points;
  return status;
}

namespace {

std::string period(std::int64_t time, const char* format) {
  std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// The ids of `points` (one disk's, newest first) the policy keeps.
std::set<std::string> kept(const std::vector<const Point*>& points, const Options& options) {
  std::set<std::string> keep;
  for (std::size_t i = 0; i < points.size() && i < options.keep_last; ++i) keep.insert(points[i]->id);
  for (auto [count, format] : {std::pair{options.keep_daily, "%Y-%m-%d"}, std::pair{options.keep_weekly, "%G-W%V"},
                               std::pair{options.keep_monthly, "%Y-%m"}}) {
    std::set<std::string> periods;
    for (const Point* p : points) {
      if (periods.size() == count) break;
      if (periods.insert(period(p->time, format)).second) keep.insert(p->id);
    }
  }
  return keep;
}

}  // namespace

int run_forget(const Options& options, const Output& output) {
  if (options.keep_last + options.keep_daily + options.keep_weekly + options.keep_monthly == 0)
    return failed(output, Error{exit_usage, "the --keep options keep no point at all"});
  auto repo = open_locked(options, Repository::LockKind::exclusive);
  if (!repo) return failed(output, repo.error());
  std::vector<Error> damaged;
  auto points = (*repo)->points(&damaged);
  if (!points) return failed(output, points.error());
  std::map<std::string, std::vector<const Point*>> by_disk;
  for (const auto& p : *points) by_disk[p.disk].push_back(&p);
  std::size_t forgotten = 0;
  for (const auto& [disk, list] : by_disk) {
    const auto keep = kept(list, options);
    for (const Point* p : list) {
      if (keep.contains(p->id)) continue;
      if (auto removed = (*repo)->remove_index(p->id); !removed) return failed(output, removed.error());
      note(output, "forgot point " + p->id + " of " + disk + " (" + utc_text(p->time) + ")");
      ++forgotten;
    }
  }
  // The indexes are gone for good before any chunk they named is.
  if (auto synced = sync_folder((*repo)->path() / "points"); !synced) return failed(output, synced.error());
  note(output, "forgot " + std::to_string(forgotten) + " point(s), kept " + std::to_string(points->size() - forgotten));
  if (!options.prune) return exit_ok;
  if (!damaged.empty()) {
    for (const auto& e : damaged) std::fprintf(output.err, "vdiskd-backup: %s\n", e.text.c_str());
    return failed(output, Error{exit_data, "not pruning: a damaged index may name chunks that are still needed"});
  }

  // Mark: every chunk a remaining index names. Sweep: every other chunk file, and the temporary
  // files of runs that were stopped (none runs now: the lock is ours alone).
  std::set<std::string> live;
  auto remaining = (*repo)->points(&damaged);
  if (!remaining) return failed(output, remaining.error());
  if (!damaged.empty()) return failed(output, damaged.front());
  for (const auto& p : *remaining)
    for (const auto& name : p.chunks)
      if (!name.empty()) live.insert(name);
  std::uint64_t removed_files = 0, removed_bytes = 0;
  std::error_code ec;
  std::set<std::filesystem::path> touched;
  for (std::filesystem::recursive_directory_iterator it((*repo)->path() / "chunks", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".tmp-") && live.contains(name)) continue;
    const std::uint64_t size = it->file_size(ec);
    if (file_ops().unlink(it->path().c_str()) != 0)
      return failed(output, Error{exit_usage, "cannot remove " + it->path().string() + ": " + std::strerror(errno)});
    ++removed_files;
    removed_bytes += size;
    touched.insert(it->path().parent_path());
  }
  if (ec) return failed(output, Error{exit_data, "cannot list the chunks of " + options.repo + ": " + ec.message()});
  for (const auto& folder : touched)
    if (auto synced = sync_folder(folder); !synced) return failed(output, synced.error());
  for (std::filesystem::directory_iterator it((*repo)->path() / "points", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(".tmp-")) (void)file_ops().unlink(it->path().c_str());
  note(output, "pruned " + std::to_string(removed_files) + " chunk file(s), " + human_bytes(removed_bytes) + "; " +
                   std::to_string(live.size()) + " chunk(s) remain");
  return exit_ok;
}

int client_main(const std::vector<std::string>& args, const char* key_variable) {
  // Chunk buffers of a MiB or more come and go by the thousand: kept in the heap rather than
  // mapped and unmapped each time, they cost no page faults after the first.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  auto options = parse_options(args, key_variable);
  if (!options) {
    if (options.error().help) {
      std::fputs(usage_text, stdout);
      return exit_ok;
    }
    if (options.error().version) {
      std::fputs("vdiskd-backup " VDISKD_VERSION "\n", stdout);
      return exit_ok;
    }
    std::fprintf(stderr, "vdiskd-backup: %s\n%s", options.error().text.c_str(), usage_hint);
    return exit_usage;
  }
  Output output;
  output.terminal = ::isatty(STDERR_FILENO) == 1;
  if (options->json) output.notes = stderr;
  switch (options->command) {
    case Command::init:
      return run_init(*options, output);
    case Command::points:
      return run_points(*options, output);
    case Command::restore:
      return run_restore(*options, output);
    case Command::check:
      return run_check(*options, output);
    case Command::forget:
      return run_forget(*options, output);
    case Command::backup:
      break;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("vdiskd-backup: cannot initialise libcurl\n", stderr);
    return exit_service;
  }
  const int status = run_backup(*options, output);
  curl_global_cleanup();
  return status;
}

}  // namespace vdiskd::backup
