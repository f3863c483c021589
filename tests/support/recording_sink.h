#pragma once
// The log's sinks as a test sees them. A sink stays for the life of the process, so the test
// process adds one sink of its own, once, and it hands each line to the recording of the test
// that runs; between recordings lines go nowhere.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/sink.h"

namespace vdiskd::testing {

struct RecordedLine {
  log::Severity severity;
  std::string line;
};

class SinkRecording {
 public:
  SinkRecording() {
    static const bool added = [] {
      log::add_sink(std::make_unique<Forwarder>());
      return true;
    }();
    (void)added;
    std::lock_guard lock(mutex());
    target() = &lines_;
  }
  SinkRecording(const SinkRecording&) = delete;
  SinkRecording& operator=(const SinkRecording&) = delete;
  ~SinkRecording() {
    std::lock_guard lock(mutex());
    target() = nullptr;
  }

  // Read or cleared only while no other thread logs.
  std::vector<RecordedLine>& lines() { return lines_; }

 private:
  class Forwarder final : public log::LogSink {
   public:
    void write(log::Severity severity, std::string_view line) override {
      std::lock_guard lock(mutex());
      if (target() != nullptr) target()->push_back({severity, std::string(line)});
    }
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<RecordedLine>*& target() {
    static std::vector<RecordedLine>* t = nullptr;
    return t;
  }

  std::vector<RecordedLine> lines_;
};

}  // namespace vdiskd::testing
