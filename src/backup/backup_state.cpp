/*
 * Turns a BackupState into one line of JSON and back, and makes and encodes the checksum key
 * stored in it. load_state tells three outcomes apart: no file, a file that cannot be read or
 * understood, and a state; exceptions from parsing become error text at its end, so a half-filled
 * state is not returned. save_state builds the whole text in memory before replace_file_durably is
 * called. The key names, the two pass kinds and the [offset, length] pairs must stay the same on
 * both sides. The key is binary in memory and hex in the file.
 */
#include "backup/backup_state.h"

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/target_file.h"
#include "text/strings.h"

namespace vdiskd::backup {

// The suffix goes after the full name, extension included: "disk.img" gives "disk.img.state", so
// images that differ only in extension do not share a state.
std::string state_path(const std::string& target) { return target + ".state"; }
std::string points_folder(const std::string& target) { return target + ".points"; }

// load_state refuses a key of another length, so changing this makes existing state files that
// hold a key unreadable.
constexpr std::size_t secret_size = 192;

namespace {

// These words are stored in the file, and load_state accepts no others.
const char* kind_name(PassKind kind) { return kind == PassKind::full ? "full" : "incremental"; }

// An absent value is written as an explicit null, because load_state looks the key up with at(),
// which throws when it is missing.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::optional<std::string> read_optional_text(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

// Starts from an array so that an empty list is written as [] and not null. A range at 4096 of 512
// bytes becomes [4096,512].
nlohmann::json ranges_json(const RangeList& ranges) {
  nlohmann::json out = nlohmann::json::array();
  for (const Range& r : ranges) out.push_back({r.offset, r.length});
  return out;
}

// Keeps the order of the file, which matters for a pending pass: its `done` counts bytes from the
// first range on.
RangeList read_ranges(const nlohmann::json& j) {
  RangeList ranges;
  for (const auto& r : j) ranges.push_back({r.at(0).get<std::uint64_t>(), r.at(1).get<std::uint64_t>()});
  return ranges;
}

}  // namespace

// Relies on append_hex_byte writing lower-case digits, since from_hex refuses A to F.
std::string to_hex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) text::append_hex_byte(out, c);
  return out;
}

// Strict inverse of to_hex: an odd length or a foreign character gives nothing, while an empty
// text gives an empty string. "3f" is 3 * 16 + 15 = 63.
std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::expected<std::string, Error> new_secret() {
  std::string secret(secret_size, '\0');
  std::size_t at = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so each round fills only
  // what is left.
  while (at < secret.size()) {
    ssize_t n = ::getrandom(secret.data() + at, secret.size() - at, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error{exit_usage, std::string("cannot draw random bytes: ") + std::strerror(errno)});
    at += static_cast<std::size_t>(n);
  }
  return secret;
}

std::expected<std::optional<BackupState>, std::string> load_state(const std::string& path) {
  std::error_code ec;
  // Only a check that succeeded and found nothing counts as "no state". If the check itself fails,
  // opening the file below decides, so an unreachable state is not mistaken for a first run.
  if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read it"));
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto j = nlohmann::json::parse(text.str());
    BackupState state;
    state.disk = j.at("disk").get<std::string>();
    state.virtual_size = j.at("virtual_size").get<std::uint64_t>();
    state.parent_path = read_optional_text(j.at("parent_path"));
    state.id = read_optional_text(j.at("id"));
    if (const auto& p = j.at("pending"); !p.is_null()) {
      PendingPass pass;
      const auto kind = p.at("kind").get<std::string>();
      // Checked before the mapping below, which would otherwise take any unknown word for
      // incremental.
      if (kind != "full" && kind != "incremental") throw std::runtime_error("unknown pass kind " + kind);
      pass.kind = kind == "full" ? PassKind::full : PassKind::incremental;
      pass.id = p.at("id").get<std::string>();
      pass.ranges = read_ranges(p.at("ranges"));
      pass.done = p.at("done").get<std::uint64_t>();
      pass.changed_bytes = p.value("changed_bytes", std::uint64_t{0});
      // A missing key reads as not saved, so the image is not taken as ready to be overwritten.
      pass.delta_saved = p.value("delta_saved", false);
      state.pending = std::move(pass);
    }
    // A missing key and null both leave the identity empty, but once there is an object all six
    // fields are required.
    if (auto t = j.find("target"); t != j.end() && !t->is_null()) {
      TargetIdentity identity;
      identity.device = t->at("device").get<std::uint64_t>();
      identity.inode = t->at("inode").get<std::uint64_t>();
      identity.size = t->at("size").get<std::uint64_t>();
      identity.mtime_ns = t->at("mtime_ns").get<std::int64_t>();
      identity.sample = read_ranges(t->at("sample"));
      identity.checksum = t->at("checksum").get<std::string>();
      state.identity = std::move(identity);
    }
    if (auto points = j.find("points"); points != j.end()) {
      for (const auto& p : *points) {
        RestorePoint point;
        point.id = p.at("id").get<std::string>();
        point.time = p.at("time").get<std::int64_t>();
        point.changed_bytes = p.at("changed_bytes").get<std::uint64_t>();
        point.has_delta = p.at("delta").get<bool>();
        point.file = p.value("file", std::string());
        point.index_checksum = p.value("index_checksum", std::string());
        state.points.push_back(std::move(point));
      }
    }
    // Without the key the secret stays empty; when present it must be 384 hex digits, which decode
    // to 192 bytes.
    if (auto secret = j.find("secret"); secret != j.end()) {
      auto bytes = from_hex(secret->get<std::string>());
      if (!bytes || bytes->size() != secret_size) throw std::runtime_error("the secret is not 192 bytes of hex");
      state.secret = std::move(*bytes);
    }
    return state;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("not a state file: ") + e.what());
  }
}

std::expected<void, Error> save_state(const std::string& path, const BackupState& state) {
  nlohmann::json j;
  j["disk"] = state.disk;
  j["virtual_size"] = state.virtual_size;
  j["parent_path"] = optional_text(state.parent_path);
  j["id"] = optional_text(state.id);
  if (state.pending) {
    j["pending"] = {{"kind", kind_name(state.pending->kind)},
                    {"id", state.pending->id},
                    {"ranges", ranges_json(state.pending->ranges)},
                    {"done", state.pending->done},
                    {"changed_bytes", state.pending->changed_bytes},
                    {"delta_saved", state.pending->delta_saved}};
  } else {
    j["pending"] = nullptr;
  }
  if (state.identity) {
    const TargetIdentity& t = *state.identity;
    j["target"] = {{"device", t.device},         {"inode", t.inode},
                   {"size", t.size},             {"mtime_ns", t.mtime_ns},
                   {"sample", ranges_json(t.sample)}, {"checksum", t.checksum}};
  } else {
    j["target"] = nullptr;
  }
  nlohmann::json points = nlohmann::json::array();
  for (const RestorePoint& p : state.points)
    points.push_back({{"id", p.id},
                      {"time", p.time},
                      {"changed_bytes", p.changed_bytes},
                      {"delta", p.has_delta},
                      {"file", p.file},
                      {"index_checksum", p.index_checksum}});
  j["points"] = std::move(points);
  // Left out when empty, because load_state would reject an empty text as a key of the wrong
  // length and with it the whole state.
  if (!state.secret.empty()) j["secret"] = to_hex(state.secret);
  std::string text;
  try {
    // dump() throws on text that is not valid UTF-8, which a path may contain. That is caught
    // before the file is touched, so the previous state stays.
    text = j.dump() + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(Error{exit_usage, "cannot write " + path + ": " + e.what()});
  }
  return replace_file_durably(path, text);
}

}  // namespace vdiskd::backup
