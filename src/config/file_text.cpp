#include "config/file_text.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace vdiskd::config {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::unexpected<std::string> last_error() {
  return std::unexpected(std::generic_category().message(errno));
}

// Windows paths are wide text: the narrow fopen would read them in the ANSI code page.
std::FILE* open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(open_for_reading(path));
  if (!file) return last_error();
  std::string text;
  char buffer[8192];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  // A directory opens fine and only fails here, with EISDIR.
  if (std::ferror(file.get())) return last_error();
  return text;
}

}  // namespace vdiskd::config
