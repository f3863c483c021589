#include "backup/backup_state.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/target_file.h"

namespace vdiskd::backup {

std::string state_path(const std::string& target) { return target + ".state"; }

namespace {

const char* kind_name(PassKind kind) { return kind == PassKind::full ? "full" : "incremental"; }

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::optional<std::string> read_optional_text(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

}  // namespace

std::expected<std::optional<BackupState>, std::string> load_state(const std::string& path) {
  std::error_code ec;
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
      if (kind != "full" && kind != "incremental") throw std::runtime_error("unknown pass kind " + kind);
      pass.kind = kind == "full" ? PassKind::full : PassKind::incremental;
      pass.id = p.at("id").get<std::string>();
      for (const auto& r : p.at("ranges")) pass.ranges.push_back({r.at(0).get<std::uint64_t>(), r.at(1).get<std::uint64_t>()});
      pass.done = p.at("done").get<std::uint64_t>();
      state.pending = std::move(pass);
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
    nlohmann::json ranges = nlohmann::json::array();
    for (const Range& r : state.pending->ranges) ranges.push_back({r.offset, r.length});
    j["pending"] = {{"kind", kind_name(state.pending->kind)},
                    {"id", state.pending->id},
                    {"ranges", std::move(ranges)},
                    {"done", state.pending->done}};
  } else {
    j["pending"] = nullptr;
  }
  std::string text;
  try {
    text = j.dump() + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(Error{exit_usage, "cannot write " + path + ": " + e.what()});
  }
  return replace_file_durably(path, text);
}

}  // namespace vdiskd::backup
