// The six routes over loopback: an in-process server with the service's route table and the
// host's platform, on images qemu-img makes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "config/settings.h"
#include "support/http_test_client.h"
#include "support/loopback_service.h"
#include "support/child_process.h"
#include "support/open_descriptors.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"
#include "support/vhd_writer.h"
#include "support/vhdx_writer.h"
#include "web/tls.h"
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
  std::string raw;  // the guest's view, as qemu-img converts it (or as its writer laid it out)
};

constexpr std::uint64_t MiB = 1 << 20;

// Differencing images, which qemu-img cannot make, and a VHDX whose log is still to be replayed,
// from the writers, with the guest view they lay out. In 1 MiB blocks: 0 only in the parent, 1
// only in the child, 2 in both, 3 in neither, 4 the child's in part (its first 8 sectors) over
// the parent's, 5 the parent's (zeroed in the VHDX child); 6 and 7 as 3.
std::vector<Image> written_images(const std::filesystem::path& dir) {
  std::vector<Image> images;
  auto block_of = [](char c) { return std::string(MiB, c); };

  const testing::VhdxGuid base_id = testing::vhdx_test_guid(0xB7);
  testing::VhdxWriter(8 * MiB).data_write_guid(base_id).full_block(0, block_of('A')).full_block(2, block_of('B'))
      .full_block(4, block_of('D')).full_block(5, block_of('E')).write(dir / "chain-base.vhdx");
  testing::VhdxWriter::Parent parent;
  parent.linkage = base_id;
  parent.relative_path = "chain-base.vhdx";
  testing::VhdxWriter(8 * MiB).parent(parent).full_block(1, block_of('c')).full_block(2, block_of('b'))
      .partial_block(4, block_of('d'), {{0, 8}}).zero_block(5).write(dir / "chain-child.vhdx");
  std::string view = block_of('A') + block_of('c') + block_of('b') + block_of('\0') + std::string(4096, 'd') +
                     std::string(MiB - 4096, 'D') + std::string(3 * MiB, '\0');
  images.push_back({"differencing.vhdx", dir / "chain-child.vhdx", view});

  testing::VhdWriter vhd_base(testing::VhdWriter::Type::dynamic, 8 * MiB, MiB);
  vhd_base.fill(0, 3 * MiB, 'A').fill(4 * MiB, 2 * MiB, 'D');
  testing::VhdWriter vhd_child(testing::VhdWriter::Type::differencing, 8 * MiB, MiB);
  vhd_child.parent(vhd_base.id(), {{"W2ru", ".\\chain-base.vhd"}}).fill(MiB, 2 * MiB, 'c').fill(4 * MiB, 4096, 'd');
  vhd_base.save(dir / "chain-base.vhd");
  vhd_child.save(dir / "chain-child.vhd");
  images.push_back({"differencing.vhd", dir / "chain-child.vhd", vhd_child.view_over(vhd_base.view_over(""))});

  testing::VhdxWriter logged(8 * MiB);
  std::string logged_view(8 * MiB, '\0');
  for (std::uint64_t b : {0u, 1u, 2u, 5u}) {
    logged.full_block(b, block_of(static_cast<char>('w' + b)));
    logged_view.replace(b * MiB, MiB, block_of(static_cast<char>('w' + b)));
  }
  logged.log_bat_updates_for({0, 2}).log_zero(logged.block_file_offset(1), 8192).write(dir / "logged.vhdx");
  logged_view.replace(MiB, 8192, std::string(8192, '\0'));
  images.push_back({"logged.vhdx", dir / "logged.vhdx", logged_view});
  return images;
}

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
        {"fixed.vhd", "-f vpc -o subformat=fixed,force_size=on"},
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
    testing::run_command("qemu-img create -q -f vhdx -o subformat=fixed '" + (*dir_ / "big-fixed.vhdx").string() +
                         "' 512M >/dev/null");
    written_ = written_images(dir_->path());
    pem_ = testing::make_certificate(*dir_, "service");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (images_.size() != 4) {
      if (testing::tools_required()) FAIL() << "qemu-img could not make the test images (CI=true)";
      GTEST_SKIP() << "qemu-img could not make the test images";
    }
    service_ = std::make_unique<testing::LoopbackService>(key, web::ServeOptions{2, 5, nullptr});
    ASSERT_TRUE(service_->started());
    port_ = service_->port();
  }

  // The path as the binary under test names it: the Windows build's clients send Windows paths.
  static std::string segment(const std::filesystem::path& path) {
    return testing::encode_segment(testing::path_as_binary_names_it(path.string()));
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::vector<Image> images_;   // made by qemu-img
  static inline std::vector<Image> written_;  // made by the test's writers
  static inline testing::Pem pem_;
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

// Every kind of image, over plain HTTP (file and zero stretches sent as they lie, the rest
// copied) and over TLS (everything copied). The ranges cross the 1 MiB blocks of the written
// images: into and out of the parent, present, absent and zeroed blocks, a block the child holds
// in part, and ranges that start and end inside one block.
// One case per image, so that the slow builds (sanitizers, the Windows binary under Wine) run
// them side by side.
class EndToEndContent : public EndToEnd, public ::testing::WithParamInterface<std::string> {
 protected:
  static const Image* image_named(const std::string& name) {
    for (const auto* images : {&images_, &written_})
      for (const Image& image : *images)
        if (image.name == name) return &image;
    return nullptr;
  }
};

TEST_P(EndToEndContent, EqualsTheGuestView) {
  ASSERT_FALSE(pem_.cert.empty()) << "openssl could not make a certificate";
  auto tls = web::TlsServer::create(config::TlsConfig{pem_.cert, pem_.key});
  ASSERT_TRUE(tls) << tls.error();
  testing::LoopbackService secured(key, web::ServeOptions{2, 5, &*tls}, {}, config::TlsConfig{pem_.cert, pem_.key});
  ASSERT_TRUE(secured.started());
  const Image* found = image_named(GetParam());
  ASSERT_NE(found, nullptr);
  {
    const Image& image = *found;
    ASSERT_EQ(image.raw.size(), 8 * MiB);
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
        {"1049000:5000,2100000:300000", raw.substr(1049000, 5000) + raw.substr(2100000, 300000)},
        {"1048000:3300000", raw.substr(1048000, 3300000)},
        {"4190000:1100000,0:4096", raw.substr(4190000, 1100000) + raw.substr(0, 4096)},
        {"0:" + size, raw},
    };
    const std::string target_base = "/vdisk/" + segment(image.path) + "/content?ranges=";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ranges);
      auto get = request(port_, "GET", target_base + c.ranges, key);
      ASSERT_TRUE(get);
      EXPECT_EQ(get->status(), 200);
      EXPECT_EQ(get->header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(get->header("Content-Length"), std::to_string(c.expected.size()));
      EXPECT_TRUE(get->body == c.expected);

      testing::TlsClient client(secured.port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send("GET " + target_base + c.ranges + " HTTP/1.1\r\nHost: x\r\nauth_key: " + key +
                              "\r\n\r\n"));
      const std::string answer = client.read_response();
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
      EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.expected.size()) + "\r\n"), std::string::npos);
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.expected));
    }
    auto post = request(port_, "POST", "/vdisk/" + segment(image.path) + "/content", key,
                        R"([{"offset":0,"length":512},[1048576,512]])", "Content-Type: application/json\r\n");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status(), 200);
    EXPECT_TRUE(post->body == raw.substr(0, 512) + raw.substr(1048576, 512));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryImage, EndToEndContent,
                         ::testing::Values("dynamic.vhdx", "fixed.vhdx", "dynamic.vhd", "fixed.vhd", "differencing.vhdx",
                                           "differencing.vhd", "logged.vhdx"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

TEST_F(EndToEnd, MissingDiskAndHead) {
  auto missing = request(port_, "GET", "/vdisk/" + segment(*dir_ / "missing.vhdx") + "/info", key);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(missing->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing->body, "Bad vdisk path: " + testing::path_as_binary_names_it((*dir_ / "missing.vhdx").string()));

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
  std::string parent_json;
  for (char ch : testing::path_as_binary_names_it((*dir_ / "base.vhdx").string()))
    parent_json += ch == '\\' ? std::string(2, ch) : std::string(1, ch);
  EXPECT_EQ(info->body, "{\"virtual_size\":8388608,\"parent_path\":\"" + parent_json + "\"}");

  auto content = request(port_, "GET", child + "/content?ranges=1048000:1000,3145728:16", key);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->status(), 200);
  EXPECT_TRUE(content->body == std::string(576, 'A') + std::string(424, 'c') + std::string(16, '\0'));
}

// Paths as Windows holds them: a name beyond ASCII, and a path of 300 characters and more (past
// the 260 of MAX_PATH), each a differencing disk whose parent lies beside it; the disk answers,
// names its parent, reads through it and keeps its change-tracking record beside it.
TEST_F(EndToEnd, NonAsciiAndLongPathsOpenAndAnswer) {
  constexpr std::uint64_t MiB = 1 << 20;
  const std::filesystem::path unicode_dir = dir_->path() / std::filesystem::path(u8"M\u00fcller-\u0434\u0438\u0441\u043a");
  std::filesystem::path long_dir = dir_->path();
  for (char c : {'a', 'b', 'c'}) long_dir /= std::string(100, c);
  struct Case {
    const char* name;
    std::filesystem::path dir;
    std::string file;
  };
  const Case cases[] = {{"non-ASCII", unicode_dir, "M\xc3\xbcller-\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba.vhdx"},
                        {"long", long_dir, "disk.vhdx"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(c.dir);
    const std::filesystem::path child_path = c.dir / std::filesystem::path(std::u8string(c.file.begin(), c.file.end()));
    // The writer stores ASCII locators: the parent's own name is ASCII, its folder is not.
    const std::filesystem::path base_path = c.dir / "base.vhdx";
    const testing::VhdxGuid base_id = testing::vhdx_test_guid(0xB0);
    testing::VhdxWriter(4 * MiB).data_write_guid(base_id).full_block(0, std::string(MiB, 'A')).write(base_path);
    testing::VhdxWriter::Parent parent;
    parent.linkage = base_id;
    parent.relative_path = "base.vhdx";
    testing::VhdxWriter(4 * MiB).parent(parent).data_write_guid(testing::vhdx_test_guid(0xC1))
        .full_block(1, std::string(MiB, 'c')).write(child_path);
    const std::string child_text(reinterpret_cast<const char*>(child_path.u8string().c_str()));
    if (c.dir == long_dir) {
      EXPECT_GE(testing::path_as_binary_names_it(child_text).size(), 300u);
    }
    const std::string child = "/vdisk/" + testing::encode_segment(testing::path_as_binary_names_it(child_text));

    auto info = request(port_, "GET", child + "/info", key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status(), 200) << info->body;
    const std::string base_text(reinterpret_cast<const char*>(base_path.u8string().c_str()));
    std::string parent_json;
    for (char ch : testing::path_as_binary_names_it(base_text))
      parent_json += ch == '\\' ? std::string(2, ch) : std::string(1, ch);
    EXPECT_EQ(info->body, "{\"virtual_size\":4194304,\"parent_path\":\"" + parent_json + "\"}");

    auto content = request(port_, "GET", child + "/content?ranges=1048000:1000", key);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->status(), 200);
    EXPECT_TRUE(content->body == std::string(576, 'A') + std::string(424, 'c'));

    auto on = request(port_, "PUT", child + "/rct?enabled=true", key);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->status(), 200) << on->body;
    auto state = request(port_, "GET", child + "/rct", key);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status(), 200);
    EXPECT_NE(state->body.find("\"enabled\":true"), std::string::npos) << state->body;
  }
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

// Zeros of an empty dynamic image and file bytes of a fixed one, both sent without a copy.
TEST_F(EndToEnd, ClientLeavingMidStreamReleasesTheDisk) {
  for (const char* name : {"big.vhdx", "big-fixed.vhdx"}) {
    SCOPED_TRACE(name);
    const std::size_t before = open_descriptors();
    {
      testing::HttpTestClient connection(port_, std::chrono::seconds(10));
      ASSERT_TRUE(connection.connected());
      ASSERT_TRUE(connection.send("GET /vdisk/" + segment(*dir_ / name) +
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
}

// A client that stays but stops reading: the send time limit ends the connection whether the
// bytes leave from a file, from the page of zeros or from the buffer.
TEST_F(EndToEnd, SendTimeLimitHoldsOnEveryPath) {
  using namespace std::chrono_literals;
  testing::LoopbackService limited(key, web::ServeOptions{2, 5, nullptr}, web::TimeLimits{10s, 5s, 600ms});
  ASSERT_TRUE(limited.started());
  for (const char* name : {"big.vhdx", "big-fixed.vhdx", "logged.vhdx"}) {
    SCOPED_TRACE(name);
    const std::size_t before = open_descriptors();
    testing::HttpTestClient stalled(limited.port(), 10s);
    ASSERT_TRUE(stalled.connected());
    // The logged image is small: its ranges repeat until the answer outlasts any socket buffer.
    std::string ranges = "0:536870912";
    if (std::string_view(name) == "logged.vhdx")
      for (int i = 0; i < 63; ++i) ranges += ",0:8388608";
    ASSERT_TRUE(stalled.send("GET /vdisk/" + segment(*dir_ / name) + "/content?ranges=" + ranges +
                             " HTTP/1.1\r\nHost: x\r\nauth_key: " + key + "\r\n\r\n"));
    ASSERT_EQ(stalled.read_exact(15), "HTTP/1.1 200 OK");
    // Left: the client's own socket. Gone: the service's end of it and the image.
    const auto stopped = std::chrono::steady_clock::now();
    while (open_descriptors() > before + 1 && std::chrono::steady_clock::now() - stopped < 10s)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  }
}

// Names no local user should be able to stall a worker with: a change-tracking lock held by
// someone else, and files that are not regular (a FIFO blocks open() until a writer comes).
// Each answer comes at once or after the bounded lock wait: 500, the answer of a disk in use or
// a file that is not a disk.
bool native_binary() {
  const char* emulator = std::getenv("TEST_VDISKD_EMULATOR");
  return !emulator || !*emulator;
}

TEST_F(EndToEnd, ForeignLockHolderDelaysChangeTrackingOnlyBriefly) {
  using namespace std::chrono_literals;
  if (!native_binary()) GTEST_SKIP() << "flock of the Linux side does not reach the Windows build's LockFileEx";
  testing::TempDir own;
  const auto disk = own / "locked.vhdx";
  std::filesystem::copy_file(images_[0].path, disk);
  const std::string base = "/vdisk/" + segment(disk) + "/rct";
  auto on = request(port_, "PUT", base + "?enabled=true", key);
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status(), 200);
  const auto lock_path = own / "locked.vhdx.vdiskd-ct.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // One that an older build left readable to all is made the owner's again on its next use.
  ASSERT_EQ(::chmod(lock_path.c_str(), 0644), 0);
  auto again = request(port_, "PUT", base + "?enabled=true", key);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status(), 200);
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another local user's hold, as an exclusive flock of the lock file.
  const int held = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_TRUE(testing::run_command("qemu-io -f vhdx -c 'write -P 0x31 1M 4k' '" + disk.string() + "' >/dev/null"));
  for (std::string_view method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    const auto asked = std::chrono::steady_clock::now();
    auto busy = request(port_, method, method == "GET" ? base : base + "?enabled=true", key);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status(), 500);
  }
  ::close(held);
  auto state = request(port_, "GET", base, key);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status(), 200);
  EXPECT_TRUE(state->body.starts_with("{\"enabled\":true,")) << state->body;
}

TEST_F(EndToEnd, NamesThatAreNotRegularFilesAnswerAtOnce) {
  using namespace std::chrono_literals;
  if (!native_binary()) GTEST_SKIP() << "FIFOs and sockets are POSIX names; Wine maps them its own way";
  testing::TempDir own;
  const auto fifo = own / "fifo.vhdx", socket = own / "socket.vhdx", folder = own / "folder.vhdx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_directory(folder);

  for (const auto& path : {fifo, socket, folder}) {
    for (std::string route : {"/info", "/rct", "/content?ranges=0:512"}) {
      SCOPED_TRACE(path.filename().string() + route);
      const auto asked = std::chrono::steady_clock::now();
      auto answer = request(port_, "GET", "/vdisk/" + segment(path) + route, key);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
      // A reader stuck in open() on the FIFO is let go, so that a failure here ends.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status(), 500);
    }
  }
  ::close(listening);
}

// What `openssl s_client` prints for one handshake with the service; empty when the tool is missing.
std::string s_client(std::uint16_t port, const std::string& options) {
  std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options +
                        " </dev/null 2>&1; echo \"exit=$?\"";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The suites the service accepts, each offered alone by a client that offers anything (security
// level 0): with an RSA and an ECDSA certificate, TLS 1.2 only with ECDHE and AEAD; no resumption;
// ALPN http/1.1.
TEST_F(EndToEnd, TlsOffersForwardSecretAeadSuitesOnly) {
  ASSERT_TRUE(testing::run_command("openssl version >/dev/null 2>&1")) << "openssl is needed";
  testing::TempDir own;
  ASSERT_TRUE(testing::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                                   (own / "rsa.key").string() + "' -out '" + (own / "rsa.crt").string() +
                                   "' >/dev/null 2>&1"));
  const struct {
    const char* name;
    testing::Pem pem;
    std::set<std::string> accepted;
  } certificates[] = {
      {"RSA", {testing::read_file(own / "rsa.crt"), testing::read_file(own / "rsa.key")},
       {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"}},
      {"ECDSA", pem_,
       {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"}},
  };
  std::vector<std::string> tls12;  // every suite of TLS 1.2 and older this OpenSSL knows
  {
    FILE* pipe = ::popen("openssl ciphers -s -tls1_2 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    std::string listed;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) listed.append(buffer, n);
    ::pclose(pipe);
    std::size_t at = 0;
    while (at < listed.size()) {
      std::size_t end = listed.find_first_of(":\n", at);
      if (end == std::string::npos) end = listed.size();
      std::string name = listed.substr(at, end - at);
      if (!name.empty() && !name.starts_with("TLS_")) tls12.push_back(name);
      at = end + 1;
    }
  }
  ASSERT_GT(tls12.size(), 20u);
  for (const auto& certificate : certificates) {
    SCOPED_TRACE(certificate.name);
    const config::TlsConfig pem{certificate.pem.cert, certificate.pem.key};
    auto tls = web::TlsServer::create(pem);
    ASSERT_TRUE(tls) << tls.error();
    testing::LoopbackService secured(key, web::ServeOptions{4, 5, &*tls}, {}, pem);
    ASSERT_TRUE(secured.started());
    std::set<std::string> accepted;
    for (const std::string& suite : tls12)
      if (s_client(secured.port(), "-tls1_2 -cipher '" + suite + ":@SECLEVEL=0'").find("exit=0") != std::string::npos)
        accepted.insert(suite);
    EXPECT_EQ(accepted, certificate.accepted);

    for (const char* version : {"-tls1_2", "-tls1_3"}) {
      SCOPED_TRACE(version);
      const std::string offered = s_client(secured.port(), std::string(version) + " -alpn h2,http/1.1 -reconnect");
      EXPECT_NE(offered.find("ALPN protocol: http/1.1"), std::string::npos) << offered;
      EXPECT_EQ(offered.find("Reused,"), std::string::npos) << offered;
      EXPECT_EQ(offered.find("TLS session ticket:"), std::string::npos) << offered;
      const std::string h2_only = s_client(secured.port(), std::string(version) + " -alpn h2");
      EXPECT_NE(h2_only.find("no application protocol"), std::string::npos) << h2_only;
    }
  }
}

}  // namespace
}  // namespace vdiskd::api
