// The house's layering, read from the sources: a room includes only the rooms its row of
// docs/ARCHITECTURE.md lets it, and a file tests _WIN32 only when it is a host file (posix_*,
// windows_*, linux_*, platform/win32/) or the same document lists it with its reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vdiskd::testing {
namespace {

namespace fs = std::filesystem;

const fs::path source_root = VDISKD_SOURCE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lines of the document's section under `heading`, up to the next heading of its level.
std::vector<std::string> section(const std::string& document, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(document);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      inside = line == heading;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// The backticked words of a text, in order.
std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> words;
  static const std::regex word("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) words.push_back((*it)[1]);
  return words;
}

std::string room_name(std::string word) {
  if (word.ends_with("/")) word.pop_back();
  return word;
}

// Room -> the rooms it may include (itself among them), from the table's rows
// "| `room/` | `a/`, `b/` | why |".
std::map<std::string, std::set<std::string>> allowed_includes(const std::string& document) {
  std::map<std::string, std::set<std::string>> allowed;
  for (const std::string& line : section(document, "## What a room may include")) {
    if (!line.starts_with("| `")) continue;
    const std::size_t first = line.find('|', 1);
    const std::size_t second = line.find('|', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::vector<std::string> rooms = backticked(line.substr(1, first - 1));
    if (rooms.empty()) continue;
    const std::string room = room_name(rooms.front());
    std::set<std::string>& may = allowed[room];
    may.insert(room);
    for (const std::string& other : backticked(line.substr(first + 1, second - first - 1))) may.insert(room_name(other));
  }
  return allowed;
}

// The files listed as testing _WIN32 outside the host files: "- `src/a`, `src/b`: reason".
std::set<std::string> listed_platform_tests(const std::string& document) {
  std::set<std::string> listed;
  for (const std::string& line : section(document, "## Host tests outside the host files")) {
    const std::size_t reason = line.find("`: ");
    if (!line.starts_with("- `") || reason == std::string::npos) continue;
    for (const std::string& word : backticked(line.substr(0, reason + 1)))
      if (word.starts_with("src/")) listed.insert(word);
  }
  return listed;
}

std::vector<fs::path> source_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(source_root / "src")) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// "api" for src/api/…, "" for the program's own files at the top of src/.
std::string room_of(const fs::path& file) {
  const fs::path relative = file.lexically_relative(source_root / "src");
  return std::distance(relative.begin(), relative.end()) > 1 ? relative.begin()->string() : std::string();
}

bool is_host_file(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string relative = file.lexically_relative(source_root).generic_string();
  return name.starts_with("posix_") || name.starts_with("windows_") || name.starts_with("linux_") ||
         relative.starts_with("src/platform/win32/");
}

TEST(Layering, EveryRoomIncludesOnlyTheRoomsItsRowAllows) {
  const auto allowed = allowed_includes(read_text(source_root / "docs/ARCHITECTURE.md"));
  ASSERT_FALSE(allowed.empty()) << "docs/ARCHITECTURE.md has no table under \"## What a room may include\"";
  static const std::regex include("^\\s*#\\s*include\\s+\"([a-z0-9_]+)/");
  for (const fs::path& file : source_files()) {
    const std::string room = room_of(file);
    if (room.empty()) continue;  // start-up holds the order of the whole house
    const auto row = allowed.find(room);
    ASSERT_NE(row, allowed.end()) << "src/" << room << "/ has no row in docs/ARCHITECTURE.md";
    std::istringstream in(read_text(file));
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch found;
      if (!std::regex_search(line, found, include)) continue;
      EXPECT_TRUE(row->second.contains(found[1])) << file.lexically_relative(source_root).generic_string() << ":"
                                                  << number << " includes " << found[1] << "/, above " << room << "/";
    }
  }
}

TEST(Layering, OnlyHostFilesAndListedFilesTestForWindows) {
  const std::set<std::string> listed = listed_platform_tests(read_text(source_root / "docs/ARCHITECTURE.md"));
  static const std::regex test("^\\s*#\\s*(if|ifdef|ifndef|elif)\\b.*\\b_WIN32\\b");
  std::set<std::string> testing;
  for (const fs::path& file : source_files()) {
    if (is_host_file(file)) continue;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, test)) {
        testing.insert(file.lexically_relative(source_root).generic_string());
        break;
      }
  }
  for (const std::string& file : testing)
    EXPECT_TRUE(listed.contains(file)) << file << " tests _WIN32 but is no host file and has no reason listed "
                                          "under \"## Host tests outside the host files\" in docs/ARCHITECTURE.md";
  // The list stays true: a file that no longer tests the host leaves it.
  for (const std::string& file : listed) EXPECT_TRUE(testing.contains(file)) << file << " is listed but tests no _WIN32";
}

}  // namespace
}  // namespace vdiskd::testing
