#include "log/sink.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "text/host_path.h"

namespace vdiskd::log {

namespace {

std::vector<std::unique_ptr<LogSink>>& sinks() {
  static std::vector<std::unique_ptr<LogSink>> all;
  return all;
}
std::atomic<bool> any_sink{false};
std::atomic<bool> console{true};

class FileSink final : public LogSink {
 public:
  explicit FileSink(std::ofstream file) : file_(std::move(file)) {}
  void write(Severity, std::string_view line) override {
    // One line at a time and at once: a line of another thread never lands inside it, and a
    // process that ends by a fatal stop (no destructors) has written everything.
    std::lock_guard lock(mutex_);
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream file_;
};

}  // namespace

void add_sink(std::unique_ptr<LogSink> sink) {
  sinks().push_back(std::move(sink));
  any_sink.store(true, std::memory_order_release);
}

void set_console(bool on) { console.store(on, std::memory_order_relaxed); }
bool console_on() { return console.load(std::memory_order_relaxed); }

std::string without_colour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\x1b' && at + 1 < text.size() && text[at + 1] == '[') {
      std::size_t end = text.find('m', at + 2);
      if (end != std::string_view::npos) {
        at = end + 1;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

void write_to_sinks(Severity severity, std::string_view line) {
  if (!any_sink.load(std::memory_order_acquire)) return;
  const std::string plain = without_colour(line);
  for (const auto& sink : sinks()) sink->write(severity, plain);
}

std::expected<std::unique_ptr<LogSink>, std::string> file_sink(const std::filesystem::path& path) {
  errno = 0;
  std::ofstream file(text::system_path(path), std::ios::out | std::ios::app | std::ios::binary);
  if (!file) {
    std::string reason = "cannot open " + text::path_text(path);
    if (errno != 0) reason += std::string(": ") + std::strerror(errno);
    return std::unexpected(std::move(reason));
  }
  return std::make_unique<FileSink>(std::move(file));
}

}  // namespace vdiskd::log
