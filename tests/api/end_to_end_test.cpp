// The six routes over loopback: an in-process server with the service's route table and the
// host's platform, on images qemu-img makes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/http_test_client.h"
#include "support/loopback_service.h"
#include "support/open_descriptors.h"
#include "support/temp_dir.h"
#include "support/vhdx_writer.h"
#include "web/server.h"

namespace vdiskd::api {
namespace {

using testing::open_descriptors;

constexpr const char* key = "e2e-key";

// One request with the key on a fresh connection the server closes after its answer.
std::optional<testing::HttpResponse> request(std::uint16_t port, std::string_view method, std::string_view target,
                                             std::string_view key, std::string_view body = {},
                                             std::string_view extra_headers = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
                     "Connection: close\r\nauth_key: " + std::string(key) + "\r\n" + std::string(extra_headers);
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return testing::http_exchange(port, text);
}

struct Image {
  std::string name;
  std::filesystem::path path;
  std::string raw;  // the guest's view, as qemu-img converts it
};

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const struct {
      const char* name;
      const char* create;
    } kinds[] = {
        {"dynamic.vhdx", "-f vhdx"},
        {"fixed.vhdx", "-f vhdx -o subformat=fixed"},
        {"dynamic.vhd", "-f vpc -o subformat=dynamic,force_size=on"},
    };
    for (const auto& kind : kinds) {
      auto path = *dir_ / kind.name;
      std::string format = std::string(kind.create).find("vpc") != std::string::npos ? "vpc" : "vhdx";
      bool made = testing::run_command("qemu-img create -q " + std::string(kind.create) + " '" + path.string() +
                                       "' 8M >/dev/null") &&
                  testing::run_command("qemu-io -f " + format + " -c 'write -P 0xab 1M 64k' -c 'write -P 0x5c 3M 1k' '" +
                                       path.string() + "' >/dev/null") &&
                  testing::run_command("qemu-img convert -f " + format + " -O raw '" + path.string() + "' '" +
                                       path.string() + ".raw'");
      if (made) images_.push_back({kind.name, path, testing::read_file(path.string() + ".raw")});
    }
    testing::run_command("qemu-img create -q -f vhdx '" + (*dir_ / "big.vhdx").string() + "' 512M >/dev/null");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (images_.size() != 3) GTEST_SKIP() << "qemu-img could not make the test images";
    service_ = std::make_unique<testing::LoopbackService>(key, web::ServeOptions{2, 5, nullptr});
    ASSERT_TRUE(service_->started());
    port_ = service_->port();
  }

  static std::string segment(const std::filesystem::path& path) { return testing::encode_segment(path.string()); }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::vector<Image> images_;
  std::unique_ptr<testing::LoopbackService> service_;
  std::uint16_t port_ = 0;
};

TEST_F(EndToEnd, InfoOfEachImage) {
  for (const Image& image : images_) {
    SCOPED_TRACE(image.name);
    auto answer = request(port_, "GET", "/vdisk/" + segment(image.path) + "/info", key);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->header("Content-Type"), "application/json");
    EXPECT_EQ(answer->body, "{\"virtual_size\":" + std::to_string(image.raw.size()) + ",\"parent_path\":null}");
  }
}

TEST_F(EndToEnd, ContentEqualsTheRawImage) {
  for (const Image& image : images_) {
    SCOPED_TRACE(image.name);
    const std::string size = std::to_string(image.raw.size());
    struct Case {
      std::string ranges;
      std::string expected;
    };
    const std::string& raw = image.raw;
    const Case cases[] = {
        {"0:512,1048576:512", raw.substr(0, 512) + raw.substr(1048576, 512)},
        {"1040000:70000,3145000:2000,0:0", raw.substr(1040000, 70000) + raw.substr(3145000, 2000)},
        {"1048576:512,0:512,1048576:512", raw.substr(1048576, 512) + raw.substr(0, 512) + raw.substr(1048576, 512)},
        {"0:" + size, raw},
    };
    for (const Case& c : cases) {
      auto get = request(port_, "GET", "/vdisk/" + segment(image.path) + "/content?ranges=" + c.ranges, key);
      ASSERT_TRUE(get);
      EXPECT_EQ(get->status(), 200);
      EXPECT_EQ(get->header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(get->header("Content-Length"), std::to_string(c.expected.size()));
      EXPECT_TRUE(get->body == c.expected) << c.ranges;
    }
    auto post = request(port_, "POST", "/vdisk/" + segment(image.path) + "/content", key,
                        R"([{"offset":0,"length":512},[1048576,512]])", "Content-Type: application/json\r\n");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status(), 200);
    EXPECT_TRUE(post->body == raw.substr(0, 512) + raw.substr(1048576, 512));
  }
}

TEST_F(EndToEnd, MissingDiskAndHead) {
  auto missing = request(port_, "GET", "/vdisk/" + segment(*dir_ / "missing.vhdx") + "/info", key);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(missing->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing->body, "Bad vdisk path: " + (*dir_ / "missing.vhdx").string());

  // The path of an image with more after a NUL names no file, and the answer shows all of it.
  const std::string cut = images_[0].path.string() + std::string(1, '\0') + ".old";
  for (std::string route : {"/info", "/content?ranges=0:512"}) {
    auto answer = request(port_, "GET", "/vdisk/" + testing::encode_segment(cut) + route, key);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 404) << route;
    EXPECT_EQ(answer->body, "Bad vdisk path: " + cut);
  }

  const Image& image = images_[0];
  auto head = request(port_, "HEAD", "/vdisk/" + segment(image.path) + "/content?ranges=0:4096", key);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status(), 200);
  EXPECT_EQ(head->header("Content-Length"), "0");
  EXPECT_EQ(head->body, "");
  auto head_info = request(port_, "HEAD", "/vdisk/" + segment(image.path) + "/info", key);
  ASSERT_TRUE(head_info);
  EXPECT_EQ(head_info->status(), 200);
  EXPECT_EQ(head_info->body, "");
}

TEST_F(EndToEnd, ChangeTrackingRoundTrip) {
  const Image& image = images_[0];
  const std::string base = "/vdisk/" + segment(image.path) + "/rct";
  auto on = request(port_, "PUT", base + "?enabled=true", key);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status(), 200);
  EXPECT_EQ(on->body, "");
  auto state = request(port_, "GET", base, key);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status(), 200);
  EXPECT_TRUE(state->body.starts_with("{\"enabled\":true,")) << state->body;
  std::string id = nlohmann::json::parse(state->body).at("most_recent_id").get<std::string>();
  ASSERT_TRUE(testing::run_command("qemu-io -f vhdx -c 'write -P 0x77 2M 4k' '" + image.path.string() + "' >/dev/null"));
  auto changes = request(port_, "GET", base + "/" + testing::encode_segment(id) + "/changes", key);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->status(), 200);
  EXPECT_EQ(changes->header("Content-Type"), "application/json");
  auto ranges = nlohmann::json::parse(changes->body);
  bool covered = false;
  for (const auto& range : ranges) {
    auto offset = range.at("offset").get<std::uint64_t>(), length = range.at("length").get<std::uint64_t>();
    covered = covered || (offset <= 2097152 && offset + length >= 2097152 + 4096);
  }
  EXPECT_TRUE(covered) << changes->body;
  auto unknown = request(port_, "GET", base + "/no%3Asuch/changes", key);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status(), 404);
  EXPECT_EQ(unknown->body, "RCT ID not found: no:such");
  auto off = request(port_, "PUT", base, key);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status(), 200);
}

TEST_F(EndToEnd, DifferencingDiskNamesItsParentAndReadsThroughIt) {
  constexpr std::uint64_t MiB = 1 << 20;
  const testing::VhdxGuid base_id = testing::vhdx_test_guid(0xB0);
  testing::VhdxWriter(8 * MiB).data_write_guid(base_id).full_block(0, std::string(MiB, 'A'))
      .full_block(1, std::string(MiB, 'B')).write(*dir_ / "base.vhdx");
  testing::VhdxWriter::Parent parent;
  parent.linkage = base_id;
  parent.relative_path = "base.vhdx";
  testing::VhdxWriter(8 * MiB).parent(parent).data_write_guid(testing::vhdx_test_guid(0xC1))
      .full_block(1, std::string(MiB, 'c')).write(*dir_ / "child.vhdx");
  const std::string child = "/vdisk/" + segment(*dir_ / "child.vhdx");

  auto info = request(port_, "GET", child + "/info", key);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status(), 200);
  std::string parent_json = (*dir_ / "base.vhdx").string();
  EXPECT_EQ(info->body, "{\"virtual_size\":8388608,\"parent_path\":\"" + parent_json + "\"}");

  auto content = request(port_, "GET", child + "/content?ranges=1048000:1000,3145728:16", key);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->status(), 200);
  EXPECT_TRUE(content->body == std::string(576, 'A') + std::string(424, 'c') + std::string(16, '\0'));
}

// A range past the end of the disk ends the body short; the connection closes at once rather
// than waiting out the keep-alive time.
TEST_F(EndToEnd, RangePastTheEndEndsTheBodyShortAndClosesTheConnection) {
  const Image& image = images_[0];
  const std::size_t size = image.raw.size();
  testing::HttpTestClient connection(port_, std::chrono::seconds(10));
  ASSERT_TRUE(connection.connected());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(connection.send("GET /vdisk/" + segment(image.path) + "/content?ranges=" + std::to_string(size - 512) +
                              ":1024 HTTP/1.1\r\nHost: x\r\nauth_key: " + key + "\r\n\r\n"));
  auto answer = connection.read_response_to_close();
  ASSERT_TRUE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->header("Content-Length"), "1024");
  EXPECT_TRUE(answer->body == image.raw.substr(size - 512));
}

TEST_F(EndToEnd, ClientLeavingMidStreamReleasesTheDisk) {
  const std::size_t before = open_descriptors();
  {
    testing::HttpTestClient connection(port_, std::chrono::seconds(10));
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send("GET /vdisk/" + segment(*dir_ / "big.vhdx") +
                                "/content?ranges=0:536870912 HTTP/1.1\r\nHost: x\r\nauth_key: " + key + "\r\n\r\n"));
    char buffer[65536];
    std::size_t got = 0;
    while (got < 1 << 20) {
      std::size_t n = connection.receive(buffer, sizeof buffer);
      ASSERT_GT(n, 0u);
      got += n;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vdiskd::api
