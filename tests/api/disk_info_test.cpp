#include <gtest/gtest.h>

#include <functional>

#include "api/api_harness.h"
#include "platform/error_codes.h"

namespace vdiskd::api {
namespace {

using testing::ApiHarness;
using testing::ScriptedPlatform;
using testing::with_key;

TEST(DiskInfoRoute, Answers) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPlatform&)> setup;
    std::string target;
    web::Headers headers;
    std::uint16_t status;
    std::string content_type;
    std::string body;  // empty: not compared (an HTML page)
  };
  const Case cases[] = {
      {"base disk", [](ScriptedPlatform&) {}, "/vdisk/C:%5CVMs%5Cdisk.vhdx/info", with_key(), 200,
       "application/json", R"({"virtual_size":1048576,"parent_path":null})"},
      {"differencing disk, escapes and raw UTF-8",
       [](ScriptedPlatform& p) {
         p.virtual_size = 42949672960;
         p.parent_units = u"C:\\VMs\\b\u00e4se\x01\"\t.vhdx";
       },
       "/vdisk/C%3A%5CVMs%5Cchild.vhdx/info", with_key(), 200, "application/json",
       "{\"virtual_size\":42949672960,\"parent_path\":\"C:\\\\VMs\\\\b\xC3\xA4se\\u0001\\\"\\t.vhdx\"}"},
      {"largest size", [](ScriptedPlatform& p) { p.virtual_size = ~0ull; }, "/vdisk/C:%5Cd/info", with_key(), 200,
       "application/json", R"({"virtual_size":18446744073709551615,"parent_path":null})"},
      {"missing file", [](ScriptedPlatform& p) { p.open_result = platform::ERROR_FILE_NOT_FOUND; },
       "/vdisk/C:%5CVMs%5Cmissing.vhdx/info", with_key(), 404, "text/plain; charset=utf-8",
       "Bad vdisk path: C:\\VMs\\missing.vhdx"},
      {"missing folder", [](ScriptedPlatform& p) { p.open_result = platform::ERROR_PATH_NOT_FOUND; },
       "/vdisk/C:%5Ca+b%zz/info", with_key(), 404, "text/plain; charset=utf-8", "Bad vdisk path: C:\\a+b%zz"},
      {"no key", [](ScriptedPlatform&) {}, "/vdisk/%FF/info", {}, 401, "text/html; charset=utf-8", ""},
      {"path not UTF-8", [](ScriptedPlatform&) {}, "/vdisk/%FF/info", with_key(), 404, "text/html; charset=utf-8",
       ""},
      {"html preferred", [](ScriptedPlatform&) {}, "/vdisk/C:%5Cd/info", with_key({{"Accept", "text/html"}}), 404,
       "text/html; charset=utf-8", ""},
      {"empty path segment", [](ScriptedPlatform&) {}, "/vdisk//info", with_key(), 404, "text/html; charset=utf-8",
       ""},
      {"other method", [](ScriptedPlatform&) {}, "/vdisk/C:%5Cd/info", with_key(), 404, "text/html; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiHarness h;
    c.setup(h.platform);
    auto answer = h.call(std::string(c.name) == "other method" ? "DELETE" : "GET", c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), c.content_type);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_TRUE(h.platform.open_handles.empty());
    bool opens_expected = c.status == 200 || c.content_type.starts_with("text/plain");
    EXPECT_EQ(h.platform.opens.size(), opens_expected ? 1u : 0u);
    if (opens_expected) {
      EXPECT_EQ(h.platform.opens[0].parameters.Version3.ReadOnly, 1);
    }
  }
}

TEST(DiskInfoRoute, BothQueriesSizeFirstAndTheDiskReleasedBeforeTheAnswer) {
  ApiHarness h;
  h.call("GET", "/vdisk/C:%5Cd/info");
  EXPECT_EQ(h.platform.events,
            (std::vector<std::string>{"open", "info 1", "info 3", "close disk"}));
}

TEST(DiskInfoRoute, HeadHasTheHeadersOfGetAndNoBody) {
  ApiHarness h;
  auto get = h.call("GET", "/vdisk/C:%5Cd/info");
  auto head = h.call("HEAD", "/vdisk/C:%5Cd/info");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
}

TEST(DiskInfoRoute, PathDecodingWarnsWithTheRawSegment) {
  ApiHarness h;
  std::string lines = testing::log_lines([&] { h.call("GET", "/vdisk/x%FFy/info"); });
  EXPECT_NE(lines.find("    => Warning: Failed to parse 'path': \"x%FFy\"\n"), std::string::npos) << lines;
}

TEST(DiskInfoRoute, UnexpectedFailuresAnswer500AndReleaseTheDisk) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPlatform&)> setup;
    std::string report;
  };
  const Case cases[] = {
      {"open refused", [](ScriptedPlatform& p) { p.open_result = platform::ERROR_ACCESS_DENIED; },
       "VirtualDiskError { result: 5 }"},
      {"size fails", [](ScriptedPlatform& p) { p.info_results = {platform::ERROR_FILE_CORRUPT}; },
       "VirtualDiskError { result: 1392 }"},
      {"parent fails otherwise", [](ScriptedPlatform& p) { p.info_results = {0, 0xC03A000D}; },
       "VirtualDiskError { result: 3225026573 }"},
      {"parent text undecodable", [](ScriptedPlatform& p) { p.parent_units = std::u16string(1, char16_t(0xDC00)); },
       "not valid UTF-16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiHarness h;
    c.setup(h.platform);
    testing::StderrCapture capture;
    auto answer = h.call("GET", "/vdisk/C:%5Cd/info");
    std::string report = capture.finish();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(report.find("get_disk_info"), std::string::npos) << report;
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    EXPECT_TRUE(h.platform.open_handles.empty());
  }
}

}  // namespace
}  // namespace vdiskd::api
