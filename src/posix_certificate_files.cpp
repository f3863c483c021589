#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "certificate.h"
#include "text/host_path.h"

namespace vdiskd::certificate_files {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes, bool secret) {
  const std::string shown = text::path_text(path);
  // O_EXCL: an existing file (or a symbolic link in its place) is never opened, let alone
  // truncated; the mode applies from the creation on, before a byte is in it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, secret ? 0600 : 0644);
  if (fd < 0) return std::unexpected("cannot create " + shown + ": " + std::strerror(errno));
  auto failed = [&](const char* what) {
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected("cannot " + std::string(what) + " " + shown + ": " + std::strerror(code));
  };
  // The umask may have narrowed the mode of the public file; the secret one it can only narrow.
  if (!secret && ::fchmod(fd, 0644) != 0) return failed("set the mode of");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed("flush");
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return std::unexpected("cannot write " + shown + ": " + std::strerror(code));
  }
  return {};
}

}  // namespace vdiskd::certificate_files
