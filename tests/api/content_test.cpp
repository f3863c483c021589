// The content routes over a backend of scripted answers: the answer's status, headers and body,
// and the release of the disk and its reader, whatever the disk table answers. How the VirtDisk
// backend attaches a disk and reads its device is tested with it (tests/platform/virtdisk/).

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include "api/api_harness.h"
#include "api/content.h"

namespace vdiskd::api {
namespace {

using testing::FakeApiHarness;
using testing::FakeDiskAnswers;
using testing::fake_bytes;
using testing::with_key;
using vdisk::DiskError;
using Kind = vdisk::DiskErrorKind;

web::Headers json_body() { return with_key({{"Content-Type", "application/json"}}); }

std::string expected_bytes(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  std::string out;
  for (auto [offset, length] : ranges) out += fake_bytes(offset, length);
  return out;
}

void expect_released(const FakeApiHarness& h) {
  EXPECT_EQ(h.disks.open_disks(), 0);
  EXPECT_EQ(h.disks.open_readers(), 0);
}

TEST(ContentRoutes, GetAndPostDeliverTheRangesInListOrder) {
  struct Case {
    const char* name;
    std::string method, target, body;
    std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  const Case cases[] = {
      {"query", "GET", "/vdisk/C:%5CVMs%5Cdisk.vhdx/content?ranges=0:512,1048576:512", "", {{0, 512}, {1048576, 512}}},
      {"json", "POST", "/vdisk/C:%5CVMs%5Cdisk.vhdx/content",
       R"([{"offset":0,"length":512},{"offset":1048576,"length":512}])", {{0, 512}, {1048576, 512}}},
      {"twice", "GET", "/vdisk/C:%5Cd/content?ranges=0:512,0:512", "", {{0, 512}, {0, 512}}},
      {"unordered", "GET", "/vdisk/C:%5Cd/content?ranges=1048576:512,0:512", "", {{1048576, 512}, {0, 512}}},
      {"zero length", "GET", "/vdisk/C:%5Cd/content?ranges=4096:0", "", {}},
      {"empty list", "POST", "/vdisk/C:%5Cd/content", "[]", {}},
      {"zero length between", "GET", "/vdisk/C:%5Cd/content?ranges=10:5,99:0,3:4", "", {{10, 5}, {3, 4}}},
      {"unaligned", "GET", "/vdisk/C:%5Cd/content?ranges=1:3,4095:2,5000:20000", "", {{1, 3}, {4095, 2}, {5000, 20000}}},
      {"larger than the answer's buffer", "GET", "/vdisk/C:%5Cd/content?ranges=7:100000", "", {{7, 100000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiHarness h;
    h.disks.answers.virtual_size = 4 << 20;
    auto answer = h.call(c.method, c.target, c.method == "POST" ? json_body() : with_key(), c.body);
    std::string expected = expected_bytes(c.ranges);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.streamed);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(answer.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(answer.body, expected);
    EXPECT_FALSE(answer.stream_error);
    EXPECT_EQ(h.disks.opens().size(), 1u);
    EXPECT_EQ(h.disks.opens().at(0).access, vdisk::Access::read_only);
    expect_released(h);
  }
}

// The reader is made and moved to the first range before the answer is given, and the disk is
// released then: the reader holds what it reads from and goes with the body. Each later range is
// a move of its own.
TEST(ContentRoutes, TheDiskGoesOnceItsReaderIsMadeAndTheReaderWithTheBody) {
  FakeApiHarness h;
  h.disks.answers.virtual_size = 2 << 20;
  h.call("GET", "/vdisk/C:%5Cd/content?ranges=0:10,1048576:10");
  EXPECT_EQ(h.disks.events(), (std::vector<std::string>{"open", "guest_reader", "seek 0", "release", "seek 1048576",
                                                        "release reader"}));
}

TEST(ContentRoutes, HeadAnnouncesNoBodyAndReleasesEverything) {
  FakeApiHarness h;
  auto answer = h.call("HEAD", "/vdisk/C:%5Cd/content?ranges=0:512");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Length"), "0");
  EXPECT_EQ(answer.body, "");
  expect_released(h);
}

// A range past the end of the disk ends the body short, however long the announced length.
TEST(ContentRoutes, RangesPastTheEndEndTheBodyShort) {
  FakeApiHarness h;
  h.disks.answers.virtual_size = 1024;
  auto answer = h.call("GET", "/vdisk/C:%5Cd/content?ranges=900:200,0:10");
  EXPECT_EQ(answer.header("Content-Length"), "210");
  EXPECT_EQ(answer.body, fake_bytes(900, 124));
  EXPECT_FALSE(answer.stream_error);
  expect_released(h);
}

// Status and headers are fixed before the first disk byte: a later failure ends the body short,
// with the disk error's text.
TEST(ContentRoutes, FailuresWhileStreamingEndTheBody) {
  FakeApiHarness h;
  h.disks.answers.virtual_size = 4 << 20;
  web::RequestHead head{"GET", "/vdisk/C:%5Cd/content?ranges=0:100,1048576:100,2097152:100", 11, with_key()};
  auto reader = testing::test_body("");
  web::Response response = h.api.pipeline.handle(head, reader);
  EXPECT_EQ(testing::find_header_value(response, "Content-Length"), "300");
  auto& source = *std::get<web::StreamedBody>(response.body).source;
  char buffer[100];
  ASSERT_EQ(source.read(buffer).value(), 100u);
  const DiskError seek = DiskError::of_device(Kind::bad_request, "SetFilePointerEx", 131);
  h.disks.answers.seek_error = seek;
  auto moved = source.read(buffer);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), vdisk::to_text(seek));
  h.disks.answers.seek_error.reset();
  const DiskError read = DiskError::of_device(Kind::io, "ReadFile", 30);
  h.disks.answers.read_error = read;
  auto failed = source.read(buffer);  // the move succeeds this time, the read does not
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), vdisk::to_text(read));
  response.body = std::monostate{};
  expect_released(h);
}

// The last position a read can start at, and a range that ends on the last 64-bit byte, are ranges
// past the end like any other.
TEST(ContentRoutes, TheFarthestReachableRangesAreRead) {
  for (std::string ranges : {"9223372036854775807:1", "1:18446744073709551615"}) {
    SCOPED_TRACE(ranges);
    FakeApiHarness h;
    h.disks.answers.virtual_size = 512;
    auto answer = h.call("GET", "/vdisk/C:%5Cd/content?ranges=" + ranges);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Length"), ranges.substr(ranges.find(':') + 1));
    EXPECT_EQ(answer.body, ranges.starts_with("1:") ? fake_bytes(1, 511) : "");
    EXPECT_FALSE(answer.stream_error);
  }
}

TEST(ContentRoutes, NotFoundAndRefusalsOpenNothingFurther) {
  struct Case {
    const char* name;
    std::string method, target, body;
    std::function<void(FakeDiskAnswers&)> setup;
    std::uint16_t status;
    std::string answer_body;
    std::size_t opens;
  };
  auto none = [](FakeDiskAnswers&) {};
  auto missing = [](FakeDiskAnswers& a) { a.open_error = DiskError{Kind::not_found}; };
  const Case cases[] = {
      {"missing disk", "GET", "/vdisk/C:%5Cno.vhdx/content?ranges=0:1", "", missing, 404, "Bad vdisk path: C:\\no.vhdx",
       1},
      {"missing disk by POST", "POST", "/vdisk/C:%5Cno.vhdx/content", "[[0,1]]", missing, 404,
       "Bad vdisk path: C:\\no.vhdx", 1},
      {"lengths past 64 bits", "GET", "/vdisk/C:%5Cd/content?ranges=0:18446744073709551615,0:1", "", none, 416, "", 0},
      {"lengths past 64 bits by POST", "POST", "/vdisk/C:%5Cd/content", "[[0,18446744073709551615],[0,1]]", none, 416,
       "", 0},
      {"offset at 2^63", "GET", "/vdisk/C:%5Cd/content?ranges=0:1,9223372036854775808:0", "", none, 416, "", 0},
      {"offset at 2^63 by POST", "POST", "/vdisk/C:%5Cd/content", R"([{"offset":9223372036854775808,"length":1}])", none,
       416, "", 0},
      {"range past 2^64", "GET", "/vdisk/C:%5Cd/content?ranges=2:18446744073709551615", "", none, 416, "", 0},
      {"range past 2^64 by POST", "POST", "/vdisk/C:%5Cd/content", "[[9223372036854775807,9223372036854775810]]", none,
       416, "", 0},
      {"malformed body", "POST", "/vdisk/C:%5Cd/content", "[", none, 400, "", 0},
      {"body of the wrong shape", "POST", "/vdisk/C:%5Cd/content", "{}", none, 422, "", 0},
      {"path not UTF-8", "POST", "/vdisk/%FF/content", "[]", none, 404, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiHarness h;
    c.setup(h.disks.answers);
    auto answer = h.call(c.method, c.target, c.method == "POST" ? json_body() : with_key(), c.body);
    EXPECT_EQ(answer.status, c.status);
    if (!c.answer_body.empty()) {
      EXPECT_EQ(answer.body, c.answer_body);
      EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(h.disks.opens().size(), c.opens);
    expect_released(h);
  }
}

TEST(ContentRoutes, PostNeedsJsonContentType) {
  FakeApiHarness h;
  EXPECT_EQ(h.call("POST", "/vdisk/C:%5Cd/content", with_key(), "[]").status, 404);
  EXPECT_EQ(h.call("POST", "/vdisk/C:%5Cd/content", with_key({{"Content-Type", "text/plain"}}), "[]").status, 404);
  EXPECT_EQ(h.call("POST", "/vdisk/C:%5Cd/content", {{"Content-Type", "application/json"}}, "[").status, 401);
  EXPECT_TRUE(h.disks.opens().empty());
}

// Any failure before the body begins but a missing disk is unexpected: 500, the report names the
// route and gives the disk error's text, and the disk is released.
TEST(ContentRoutes, UnexpectedFailuresAnswer500WithEverythingReleased) {
  struct Case {
    const char* name;
    std::function<void(FakeDiskAnswers&)> setup;
    DiskError error;
  };
  const DiskError in_use = DiskError::of_disk(Kind::in_use, 32, "OpenVirtualDisk");
  const DiskError attach = DiskError::of_disk(Kind::access_denied, 5, "AttachVirtualDisk");
  const DiskError device = DiskError::of_device(Kind::other, "CreateFileW", 1167);
  const DiskError seek = DiskError::of_device(Kind::bad_request, "SetFilePointerEx", 131);
  const Case cases[] = {
      {"open refused", [&](FakeDiskAnswers& a) { a.open_error = in_use; }, in_use},
      {"reader refused", [&](FakeDiskAnswers& a) { a.reader_error = attach; }, attach},
      {"device does not open", [&](FakeDiskAnswers& a) { a.reader_error = device; }, device},
      {"text undecodable", [&](FakeDiskAnswers& a) { a.reader_error = DiskError::undecodable(); },
       DiskError::undecodable()},
      {"first move fails", [&](FakeDiskAnswers& a) { a.seek_error = seek; }, seek},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiHarness h;
    c.setup(h.disks.answers);
    testing::StderrCapture capture;
    auto answer = h.call("GET", "/vdisk/C:%5Cd/content?ranges=0:512");
    std::string report = capture.finish();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(report.find("Unexpected failure in get_disk_content: " + vdisk::to_text(c.error)), std::string::npos)
        << report;
    if (c.error.kind == Kind::in_use) {
      EXPECT_NE(report.find(" (the disk is in use, as the disk of a running virtual machine is: make a checkpoint"),
                std::string::npos)
          << report;
    }
    expect_released(h);
  }
}

// Requests for one disk at once: each opens the disk and reads through a reader of its own.
TEST(ContentRoutes, RequestsAtOnceEachReadTheirOwnRanges) {
  FakeApiHarness h;
  h.disks.answers.virtual_size = (1 << 20) + 512;
  constexpr std::size_t requests = 8;
  std::vector<testing::Answer> answers(requests);
  std::barrier all_answered(static_cast<std::ptrdiff_t>(requests));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests; ++i)
    threads.emplace_back([&, i] {
      const std::string target = "/vdisk/C:%5Cd/content?ranges=" + std::to_string(i * 4099) + ":5000,1048576:512";
      web::RequestHead head{"GET", target, 11, with_key()};
      auto body = testing::test_body("");
      web::Response response = h.api.pipeline.handle(head, body);
      answers[i].status = response.effective_status().code;
      all_answered.arrive_and_wait();
      if (auto* streamed = std::get_if<web::StreamedBody>(&response.body)) testing::pull(*streamed, answers[i]);
    });
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < requests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_FALSE(answers[i].stream_error);
    EXPECT_EQ(answers[i].body, expected_bytes({{i * 4099, 5000}, {1048576, 512}}));
  }
  EXPECT_EQ(h.disks.opens().size(), requests);
  expect_released(h);
}

TEST(ContentLength, SumOfLengths) {
  EXPECT_EQ(total_length({}), 0u);
  EXPECT_EQ(total_length({{5, 1}, {0, ~0ull - 1}}), ~0ull);
  EXPECT_EQ(total_length({{5, 2}, {0, ~0ull - 1}}), std::nullopt);
}

}  // namespace
}  // namespace vdiskd::api
