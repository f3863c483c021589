// The incremental backup a remote agent runs, over HTTP against the service's own routes and the
// host's platform: switch tracking on, copy the whole disk, let the guest write, read the new id,
// ask what changed since the first id, fetch exactly those ranges, and patch the copy with them.
// The patched copy must equal the disk as qemu-img sees it now.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "log/logger.h"
#include "support/http_test_client.h"
#include "support/loopback_service.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"
#include "web/server.h"

namespace vdiskd::testing {
namespace {

constexpr const char* key = "backup-test-key";
constexpr std::uint64_t mib = 1024 * 1024;

// The service as main() builds it, serving on a loopback port of the system's choice.
class Service {
 public:
  Service() {
    log::init_logger(config::LogLevel::off);
    service_ = std::make_unique<LoopbackService>(key, web::ServeOptions{2, 5, nullptr});
    if (!service_->started()) throw std::runtime_error("bind failed");
  }

  // One request on a fresh connection; the answer, or an empty status line.
  HttpResponse request(const std::string& method, const std::string& target, const std::string& body = {},
                       const std::string& content_type = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nauth_key: " + key +
                       "\r\nConnection: close\r\n";
    if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return http_exchange(service_->port(), text + "\r\n" + body, std::chrono::seconds(30)).value_or(HttpResponse{});
  }

 private:
  std::unique_ptr<LoopbackService> service_;
};

class BackupRoundTrip : public ::testing::TestWithParam<ImageKind> {};

TEST_P(BackupRoundTrip, ChangedRangesPatchAFullCopyIntoTheCurrentDisk) {
  const ImageKind kind = GetParam();
  TempDir dir;
  const auto disk = dir / (std::string("guest disk.") + kind.name);  // a blank to encode too
  auto guest_write = [&](int pattern, std::uint64_t offset, std::uint64_t length) {
    return vdiskd::testing::guest_write(kind, disk, pattern, offset, length);
  };
  auto raw_now = [&] {
    const auto raw = dir / "raw";
    std::filesystem::remove(raw);
    return guest_view(kind, disk, raw);
  };
  ASSERT_TRUE(make_image(kind, disk, "32M"));
  ASSERT_TRUE(guest_write(0x31, 0, 3 * mib));
  ASSERT_TRUE(guest_write(0x32, 20 * mib, 1 * mib));

  Service service;
  const std::string base = "/vdisk/" + encode_segment(disk.string());

  ASSERT_EQ(service.request("PUT", base + "/rct?enabled=true").status_line, "HTTP/1.1 200 OK");
  HttpResponse rct = service.request("GET", base + "/rct");
  ASSERT_EQ(rct.status_line, "HTTP/1.1 200 OK") << rct.body;
  const auto first = nlohmann::json::parse(rct.body);
  ASSERT_TRUE(first["enabled"].get<bool>());
  const std::string first_id = first["most_recent_id"].get<std::string>();

  // The full copy.
  HttpResponse info = service.request("GET", base + "/info");
  ASSERT_EQ(info.status_line, "HTTP/1.1 200 OK") << info.body;
  const std::uint64_t size = nlohmann::json::parse(info.body)["virtual_size"].get<std::uint64_t>();
  ASSERT_EQ(size, 32 * mib);
  HttpResponse full = service.request("GET", base + "/content?ranges=0:" + std::to_string(size));
  ASSERT_EQ(full.status_line, "HTTP/1.1 200 OK");
  std::string copy = full.body;
  ASSERT_TRUE(copy == raw_now());

  // The guest writes.
  ASSERT_TRUE(guest_write(0x41, 1 * mib + 512, 4096));
  ASSERT_TRUE(guest_write(0x42, 10 * mib - 100, 300 * 1024));
  ASSERT_TRUE(guest_write(0x43, 32 * mib - 512, 512));
  const std::string now = raw_now();

  rct = service.request("GET", base + "/rct");
  const auto second = nlohmann::json::parse(rct.body);
  const std::string second_id = second["most_recent_id"].get<std::string>();
  EXPECT_NE(second_id, first_id);
  EXPECT_FALSE(second["newer_changes"].get<bool>());

  HttpResponse changes = service.request("GET", base + "/rct/" + encode_segment(first_id) + "/changes");
  ASSERT_EQ(changes.status_line, "HTTP/1.1 200 OK") << changes.body;
  const auto ranges = nlohmann::json::parse(changes.body);
  ASSERT_FALSE(ranges.empty());
  std::uint64_t changed_bytes = 0;
  for (const auto& r : ranges) changed_bytes += r["length"].get<std::uint64_t>();
  EXPECT_LT(changed_bytes, 2 * mib);  // the changed blocks, not the disk

  HttpResponse patch = service.request("POST", base + "/content", changes.body, "application/json");
  ASSERT_EQ(patch.status_line, "HTTP/1.1 200 OK");
  ASSERT_EQ(patch.body.size(), changed_bytes);
  std::uint64_t at = 0;
  for (const auto& r : ranges) {
    const auto offset = r["offset"].get<std::uint64_t>(), length = r["length"].get<std::uint64_t>();
    EXPECT_TRUE(patch.body.compare(at, length, now, offset, length) == 0) << "range at " << offset;
    copy.replace(offset, length, patch.body, at, length);
    at += length;
  }
  EXPECT_TRUE(copy == now);

  // Nothing changed since the newest id: an empty list.
  changes = service.request("GET", base + "/rct/" + encode_segment(second_id) + "/changes");
  EXPECT_EQ(changes.body, "[]");
  // An id of an earlier session is unknown after switching off and on.
  ASSERT_EQ(service.request("PUT", base + "/rct?enabled=false").status_line, "HTTP/1.1 200 OK");
  ASSERT_EQ(service.request("PUT", base + "/rct?enabled=true").status_line, "HTTP/1.1 200 OK");
  changes = service.request("GET", base + "/rct/" + encode_segment(first_id) + "/changes");
  EXPECT_EQ(changes.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(changes.body, "RCT ID not found: " + first_id);
}

INSTANTIATE_TEST_SUITE_P(Qemu, BackupRoundTrip,
                         ::testing::Values(vhdx_kind, vhd_kind),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vdiskd::testing
