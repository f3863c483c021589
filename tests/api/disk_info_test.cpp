// The disk information route over a backend of scripted answers: what the route makes of each
// answer of the disk table.

#include <gtest/gtest.h>

#include <functional>

#include "api/api_harness.h"

namespace vdiskd::api {
namespace {

using testing::FakeApiHarness;
using testing::FakeDiskAnswers;
using testing::with_key;
using vdisk::DiskError;
using Kind = vdisk::DiskErrorKind;

TEST(DiskInfoRoute, Answers) {
  struct Case {
    const char* name;
    std::function<void(FakeDiskAnswers&)> setup;
    std::string target;
    web::Headers headers;
    std::uint16_t status;
    std::string content_type;
    std::string body;  // empty: not compared (an HTML page)
  };
  const Case cases[] = {
      {"base disk", [](FakeDiskAnswers&) {}, "/vdisk/C:%5CVMs%5Cdisk.vhdx/info", with_key(), 200,
       "application/json", R"({"virtual_size":1048576,"parent_path":null})"},
      {"differencing disk, escapes and raw UTF-8",
       [](FakeDiskAnswers& a) {
         a.virtual_size = 42949672960;
         a.parent_path = std::optional<std::string>("C:\\VMs\\b\xC3\xA4se\x01\"\t.vhdx");
       },
       "/vdisk/C%3A%5CVMs%5Cchild.vhdx/info", with_key(), 200, "application/json",
       "{\"virtual_size\":42949672960,\"parent_path\":\"C:\\\\VMs\\\\b\xC3\xA4se\\u0001\\\"\\t.vhdx\"}"},
      {"largest size", [](FakeDiskAnswers& a) { a.virtual_size = ~0ull; }, "/vdisk/d/info", with_key(), 200,
       "application/json", R"({"virtual_size":18446744073709551615,"parent_path":null})"},
      {"missing file", [](FakeDiskAnswers& a) { a.open_error = DiskError{Kind::not_found}; },
       "/vdisk/C:%5CVMs%5Cmissing.vhdx/info", with_key(), 404, "text/plain; charset=utf-8",
       "Bad vdisk path: C:\\VMs\\missing.vhdx"},
      {"missing, the path as given", [](FakeDiskAnswers& a) { a.open_error = DiskError{Kind::not_found}; },
       "/vdisk/a+b%zz/info", with_key(), 404, "text/plain; charset=utf-8", "Bad vdisk path: a+b%zz"},
      {"no key", [](FakeDiskAnswers&) {}, "/vdisk/%FF/info", {}, 401, "text/html; charset=utf-8", ""},
      {"path not UTF-8", [](FakeDiskAnswers&) {}, "/vdisk/%FF/info", with_key(), 404, "text/html; charset=utf-8",
       ""},
      {"html preferred", [](FakeDiskAnswers&) {}, "/vdisk/d/info", with_key({{"Accept", "text/html"}}), 404,
       "text/html; charset=utf-8", ""},
      {"empty path segment", [](FakeDiskAnswers&) {}, "/vdisk//info", with_key(), 404, "text/html; charset=utf-8",
       ""},
      {"other method", [](FakeDiskAnswers&) {}, "/vdisk/d/info", with_key(), 404, "text/html; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiHarness h;
    c.setup(h.disks.answers);
    auto answer = h.call(std::string(c.name) == "other method" ? "DELETE" : "GET", c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), c.content_type);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(h.disks.open_disks(), 0);
    bool opens_expected = c.status == 200 || c.content_type.starts_with("text/plain");
    const auto opens = h.disks.opens();
    EXPECT_EQ(opens.size(), opens_expected ? 1u : 0u);
    if (opens_expected) {
      EXPECT_EQ(opens[0].access, vdisk::Access::read_only);
    }
  }
}

TEST(DiskInfoRoute, BothQueriesSizeFirstAndTheDiskReleasedBeforeTheAnswer) {
  FakeApiHarness h;
  h.call("GET", "/vdisk/d/info");
  EXPECT_EQ(h.disks.events(), (std::vector<std::string>{"open", "virtual_size", "parent_path", "release"}));
}

TEST(DiskInfoRoute, HeadHasTheHeadersOfGetAndNoBody) {
  FakeApiHarness h;
  auto get = h.call("GET", "/vdisk/d/info");
  auto head = h.call("HEAD", "/vdisk/d/info");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
}

TEST(DiskInfoRoute, PathDecodingWarnsWithTheRawSegment) {
  FakeApiHarness h;
  std::string lines = testing::log_lines([&] { h.call("GET", "/vdisk/x%FFy/info"); });
  EXPECT_NE(lines.find("    => Warning: Failed to parse 'path': \"x%FFy\"\n"), std::string::npos) << lines;
}

// A failure the route has no answer for is reported with the disk error's own text and answered
// with the 500 page; the disk is released either way.
TEST(DiskInfoRoute, UnexpectedFailuresAnswer500AndReleaseTheDisk) {
  struct Case {
    const char* name;
    std::function<void(FakeDiskAnswers&)> setup;
    std::string report;
  };
  const Case cases[] = {
      {"open refused", [](FakeDiskAnswers& a) { a.open_error = DiskError::of_disk(Kind::access_denied, 5, "OpenVirtualDisk"); },
       "OpenVirtualDisk failed: VirtualDiskError { result: 5 }"},
      {"size fails", [](FakeDiskAnswers& a) { a.virtual_size = std::unexpected(DiskError::of_disk(Kind::corrupt, 1392)); },
       "VirtualDiskError { result: 1392 }"},
      {"parent fails otherwise",
       [](FakeDiskAnswers& a) { a.parent_path = std::unexpected(DiskError::of_disk(Kind::parent_unusable, 0xC03A000D)); },
       "VirtualDiskError { result: 3225026573 }"},
      {"parent text undecodable", [](FakeDiskAnswers& a) { a.parent_path = std::unexpected(DiskError::undecodable()); },
       "not valid UTF-16"},
      // No kind is a missing disk but at the open.
      {"not found after the open",
       [](FakeDiskAnswers& a) { a.virtual_size = std::unexpected(DiskError::of_disk(Kind::not_found, 2)); },
       "VirtualDiskError { result: 2 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiHarness h;
    c.setup(h.disks.answers);
    testing::StderrCapture capture;
    auto answer = h.call("GET", "/vdisk/d/info");
    std::string report = capture.finish();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(report.find("get_disk_info"), std::string::npos) << report;
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    EXPECT_EQ(h.disks.open_disks(), 0);
  }
}

}  // namespace
}  // namespace vdiskd::api
