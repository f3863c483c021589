// A disk that a running guest is writing to: its file grows by whole blocks while the service
// reads it, and every answer is still a proper one (never a 500 because a block appended after
// the open looked like it pointed past the end of the file).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_client.h"
#include "support/loopback_service.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"
#include "web/server.h"

namespace vdiskd::api {
namespace {

constexpr const char* key = "growing-key";
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t disk_size = 128 * MiB;

std::optional<testing::HttpResponse> request(std::uint16_t port, std::string_view method, const std::string& target) {
  return testing::http_exchange(port, std::string(method) + " " + target +
                                          " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nauth_key: " + key +
                                          "\r\n\r\n");
}

struct Kind {
  const char* name;
  const char* driver;  // qemu's
  const char* create;  // qemu-img create options: blocks of 1 or 2 MiB
};
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// One qemu-io run that writes 4 KiB at the start of each MiB from `first` to `first + count - 1`,
// allocating blocks as a guest filling its disk would.
std::string grow_command(const Kind& kind, const std::filesystem::path& image, std::uint64_t first,
                         std::uint64_t count) {
  std::string command = std::string("qemu-io -f ") + kind.driver;
  for (std::uint64_t b = first; b < first + count; ++b)
    command += " -c 'write -q -P " + std::to_string(1 + b % 250) + " " + std::to_string(b * MiB) + " 4k'";
  return command + " " + testing::quoted(image) + " >/dev/null";
}

class GrowingDisk : public ::testing::TestWithParam<Kind> {};

TEST_P(GrowingDisk, ReadsWhileTheFileGrowsAnswerWithoutServerErrors) {
  const Kind& kind = GetParam();
  testing::TempDir dir;
  const auto image = dir / (std::string("live.") + kind.name);
  ASSERT_TRUE(testing::run_command(std::string("qemu-img create -q ") + kind.create + " " + testing::quoted(image) +
                                   " " + std::to_string(disk_size)))
      << "qemu-img is needed for this test";
  testing::LoopbackService service(key, web::ServeOptions{4, 5, nullptr});
  ASSERT_TRUE(service.started()) << service.bind_error();
  const std::string base = "/vdisk/" + testing::encode_segment(image.string());
  auto on = request(service.port(), "PUT", base + "/rct?enabled=true");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status(), 200) << on->body;

  // The writer allocates every block of the disk in turn, in a few qemu-io runs.
  std::atomic<bool> writing{true};
  std::atomic<bool> writer_ok{true};
  std::thread writer([&] {
    constexpr std::uint64_t per_run = 32;
    for (std::uint64_t first = 0; first < disk_size / MiB; first += per_run)
      if (!testing::run_command(grow_command(kind, image, first, per_run))) writer_ok = false;
    writing = false;
  });

  // Readers ask for the tracking state (which scans the disk once it changed) and for content
  // across the whole disk, including blocks that are being appended right now.
  std::atomic<int> answers{0};
  std::vector<std::string> failures;
  std::mutex failures_lock;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      for (std::uint64_t i = 0; writing; ++i) {
        std::string target = base + "/rct";
        if (r % 2 == 1) {
          const std::uint64_t block = (i * 37 + static_cast<std::uint64_t>(r)) % (disk_size / MiB);
          target = base + "/content?ranges=" + std::to_string(block * MiB) + ":8192," +
                   std::to_string(disk_size - 4096) + ":4096";
        }
        auto answer = request(service.port(), "GET", target);
        std::lock_guard lock(failures_lock);
        if (!answer || answer->status() != 200)
          failures.push_back(target + " -> " + (answer ? answer->status_line + " " + answer->body : "no answer"));
        ++answers;
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(writer_ok) << "qemu-io failed";
  EXPECT_GT(answers.load(), 20);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << answers.load() << " failed, first: "
                                << (failures.empty() ? "" : failures.front());

  // Once the guest is done, the content is what it wrote.
  auto last = request(service.port(), "GET", base + "/content?ranges=" + std::to_string(disk_size - MiB) + ":4096");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status(), 200);
  EXPECT_EQ(last->body, std::string(4096, static_cast<char>(1 + (disk_size / MiB - 1) % 250)));
}

INSTANTIATE_TEST_SUITE_P(Formats, GrowingDisk,
                         ::testing::Values(Kind{"vhdx", "vhdx", "-f vhdx -o subformat=dynamic,block_size=1M"},
                                           Kind{"vhd", "vpc", "-f vpc -o subformat=dynamic,force_size=on"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vdiskd::api
