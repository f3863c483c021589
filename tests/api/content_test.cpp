#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <thread>

#include "api/api_harness.h"
#include "api/content.h"
#include "platform/error_codes.h"

namespace vdiskd::api {
namespace {

using testing::ApiHarness;
using testing::ScriptedPlatform;
using testing::with_key;

web::Headers json_body() { return with_key({{"Content-Type", "application/json"}}); }

std::string expected_bytes(const ScriptedPlatform& p, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  std::string out;
  for (auto [offset, length] : ranges) out += p.device_bytes(offset, length);
  return out;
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
      // A device reads whole sectors only; these bytes start and end between sector boundaries.
      {"unaligned", "GET", "/vdisk/C:%5Cd/content?ranges=1:3,4095:2,5000:20000", "", {{1, 3}, {4095, 2}, {5000, 20000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiHarness h;
    h.platform.virtual_size = 4 << 20;
    auto answer = h.call(c.method, c.target, c.method == "POST" ? json_body() : with_key(), c.body);
    std::string expected = expected_bytes(h.platform, c.ranges);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.streamed);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(answer.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(answer.body, expected);
    EXPECT_FALSE(answer.stream_error);
    EXPECT_TRUE(h.platform.open_handles.empty());
    EXPECT_EQ(h.platform.attaches.size(), 1u);
  }
}

// The request's own handle answers the open; a second one, opened for the attachment, attaches
// the disk once its size is known. The device handle is closed before the attaching handle, whose
// close detaches the disk: a detach needs every other handle of the disk closed.
TEST(ContentRoutes, OpeningStepsAndReleaseOrder) {
  ApiHarness h;
  h.platform.virtual_size = 2 << 20;
  h.call("GET", "/vdisk/C:%5Cd/content?ranges=0:10,1048576:10");
  EXPECT_EQ(h.platform.events,
            (std::vector<std::string>{"open", "create_file image", "file id", "close image file", "privilege", "open",
                                      "info 1", "attach", "physical_path", "create_file", "ioctl", "close disk",
                                      "seek 0", "read 4096", "seek 1048576", "read 4096", "close device",
                                      "close disk"}));
  EXPECT_TRUE(h.platform.faults.empty()) << h.platform.faults.front();
  EXPECT_FALSE(h.platform.attached());
  EXPECT_EQ(h.platform.opens.at(0).parameters.Version3.ReadOnly, 1);
  EXPECT_EQ(h.platform.opens.at(1).parameters.Version3.ReadOnly, 1);
  // The image file for its identity (attributes only), then the device.
  EXPECT_EQ(h.platform.create_files.at(0).name, std::u16string(u"C:\\d") + u'\0');
  EXPECT_EQ(h.platform.create_files.at(0).access, 0x80u);
  const auto& create = h.platform.create_files.at(1);
  EXPECT_EQ(create.name, h.platform.physical_path + u'\0');
  EXPECT_EQ(create.access, platform::GENERIC_READ);
  EXPECT_EQ(create.share, 0x7u);
  EXPECT_EQ(create.disposition, platform::OPEN_EXISTING);
  EXPECT_EQ(create.flags, 0u);
  EXPECT_FALSE(create.security_given);
  EXPECT_FALSE(create.template_given);
}

// The device is read in aligned spans of whole 4096-byte blocks that cover what is left of the
// range being read (up to 1 MiB a read), not bound to the answer's 16384-byte buffer; bytes left
// in the buffer serve the next reads.
TEST(ContentRoutes, ReadSizesFollowTheBufferAndTheRanges) {
  struct Case {
    std::string ranges;
    std::vector<platform::DWORD> reads;
    std::vector<std::uint64_t> seeks;
  };
  const Case cases[] = {
      {"0:40000", {40960}, {0}},
      {"0:10000,20000:10000", {12288, 16384}, {0, 16384}},
      {"1:3", {4096}, {0}},
      {"4095:2", {8192}, {0}},
      {"5:16384", {20480}, {0}},
      {"0:1048576", {1048576}, {0}},
      {"0:512,100:50", {4096}, {0}},  // the second range lies in the buffer already
      {"7:0", {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges);
    ApiHarness h;
    h.call("GET", "/vdisk/C:%5Cd/content?ranges=" + c.ranges);
    EXPECT_EQ(h.platform.read_sizes, c.reads);
    EXPECT_EQ(h.platform.seeks, c.seeks);
  }
}

TEST(ContentRoutes, EmptyListOpensAttachesAndReleasesWithoutReading) {
  ApiHarness h;
  auto answer = h.call("POST", "/vdisk/C:%5Cd/content", json_body(), "[]");
  EXPECT_EQ(answer.header("Content-Length"), "0");
  EXPECT_EQ(h.platform.events,
            (std::vector<std::string>{"open", "create_file image", "file id", "close image file", "privilege", "open",
                                      "info 1", "attach", "physical_path", "create_file", "ioctl", "close disk",
                                      "close device", "close disk"}));
}

TEST(ContentRoutes, HeadAnnouncesNoBodyAndReleasesEverything) {
  ApiHarness h;
  auto answer = h.call("HEAD", "/vdisk/C:%5Cd/content?ranges=0:512");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Length"), "0");
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(h.platform.attaches.size(), 1u);
  EXPECT_TRUE(h.platform.read_sizes.empty());
  EXPECT_TRUE(h.platform.open_handles.empty());
}

// A range past the end of the disk ends the body short; the device is never asked for bytes past
// its end, which it would refuse.
TEST(ContentRoutes, RangesPastTheEndEndTheBodyShort) {
  ApiHarness h;
  h.platform.virtual_size = 1024;
  auto answer = h.call("GET", "/vdisk/C:%5Cd/content?ranges=900:200,0:10");
  EXPECT_EQ(answer.header("Content-Length"), "210");
  EXPECT_EQ(answer.body, h.platform.device_bytes(900, 124));
  EXPECT_FALSE(answer.stream_error);
  EXPECT_EQ(h.platform.read_sizes, std::vector<platform::DWORD>{1024});
  EXPECT_TRUE(h.platform.open_handles.empty());
}

// The last sectors of a disk whose size is no multiple of 4096 are read in whole sectors up to
// the end, never in a 4096-byte span that runs past it.
TEST(ContentRoutes, TheLastSectorsOfADiskAreRead) {
  struct Case {
    std::uint64_t size;
    std::string ranges;
    std::pair<std::uint64_t, std::uint64_t> bytes;
    std::vector<platform::DWORD> reads;
  };
  const Case cases[] = {
      {(1 << 20) + 512, "1048576:512", {1048576, 512}, {512}},
      {(1 << 20) + 512, "1048000:1088", {1048000, 1088}, {4608}},
      {(1 << 20) + 3584, "1040384:11776", {1040384, 11776}, {11776}},
      {(1 << 20) + 512, "1048577:600", {1048577, 511}, {512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges);
    ApiHarness h;
    h.platform.virtual_size = c.size;
    auto answer = h.call("GET", "/vdisk/C:%5Cd/content?ranges=" + c.ranges);
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.stream_error) << *answer.stream_error;
    EXPECT_EQ(answer.body, h.platform.device_bytes(c.bytes.first, c.bytes.second));
    EXPECT_EQ(h.platform.read_sizes, c.reads);
  }
}

// Status and headers are fixed before the first disk byte: a later failure ends the body short.
TEST(ContentRoutes, FailuresWhileStreamingEndTheBody) {
  ApiHarness h;
  h.platform.virtual_size = 4 << 20;
  web::RequestHead head{"GET", "/vdisk/C:%5Cd/content?ranges=0:100,1048576:100,2097152:100", 11, with_key()};
  auto reader = testing::test_body("");
  web::Response response = h.api.pipeline.handle(head, reader);
  EXPECT_EQ(testing::find_header_value(response, "Content-Length"), "300");
  auto& source = *std::get<web::StreamedBody>(response.body).source;
  char buffer[100];
  ASSERT_EQ(source.read(buffer).value(), 100u);
  h.platform.seek_error = platform::ERROR_NEGATIVE_SEEK;
  auto moved = source.read(buffer);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            "SetFilePointerEx failed: OS error 131 (an attempt was made to move the file pointer before the beginning of "
            "the file)");
  h.platform.seek_error = 0;
  h.platform.fail_read_number = h.platform.read_sizes.size();
  auto read = source.read(buffer);  // the position move succeeds this time, the read does not
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "ReadFile failed: OS error 30 (the system cannot read from the specified device)");
  response.body = std::monostate{};
  EXPECT_TRUE(h.platform.open_handles.empty());
}

// The last position a read can start at, and a range that ends on the last 64-bit byte, are ranges
// past the end like any other.
TEST(ContentRoutes, TheFarthestReachableRangesAreRead) {
  for (std::string ranges : {"9223372036854775807:1", "1:18446744073709551615"}) {
    SCOPED_TRACE(ranges);
    ApiHarness h;
    h.platform.virtual_size = 512;
    auto answer = h.call("GET", "/vdisk/C:%5Cd/content?ranges=" + ranges);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Length"), ranges.substr(ranges.find(':') + 1));
    EXPECT_EQ(answer.body, ranges.starts_with("1:") ? h.platform.device_bytes(1, 511) : "");
    EXPECT_FALSE(answer.stream_error);
  }
}

TEST(ContentRoutes, NotFoundAndRefusalsOpenNothingFurther) {
  struct Case {
    const char* name;
    std::string method, target, body;
    std::function<void(ScriptedPlatform&)> setup;
    std::uint16_t status;
    std::string answer_body;
    std::size_t opens;
  };
  auto none = [](ScriptedPlatform&) {};
  const Case cases[] = {
      {"missing disk", "GET", "/vdisk/C:%5Cno.vhdx/content?ranges=0:1", "",
       [](ScriptedPlatform& p) { p.open_result = 2; }, 404, "Bad vdisk path: C:\\no.vhdx", 1},
      {"missing disk by POST", "POST", "/vdisk/C:%5Cno.vhdx/content", "[[0,1]]",
       [](ScriptedPlatform& p) { p.open_result = 3; }, 404, "Bad vdisk path: C:\\no.vhdx", 1},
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
    ApiHarness h;
    c.setup(h.platform);
    auto answer = h.call(c.method, c.target, c.method == "POST" ? json_body() : with_key(), c.body);
    EXPECT_EQ(answer.status, c.status);
    if (!c.answer_body.empty()) {
      EXPECT_EQ(answer.body, c.answer_body);
      EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(h.platform.opens.size(), c.opens);
    EXPECT_TRUE(h.platform.attaches.empty());
    EXPECT_TRUE(h.platform.open_handles.empty());
  }
}

TEST(ContentRoutes, PostNeedsJsonContentType) {
  ApiHarness h;
  EXPECT_EQ(h.call("POST", "/vdisk/C:%5Cd/content", with_key(), "[]").status, 404);
  EXPECT_EQ(h.call("POST", "/vdisk/C:%5Cd/content", with_key({{"Content-Type", "text/plain"}}), "[]").status, 404);
  EXPECT_EQ(h.call("POST", "/vdisk/C:%5Cd/content", {{"Content-Type", "application/json"}}, "[").status, 401);
  EXPECT_TRUE(h.platform.opens.empty());
}

TEST(ContentRoutes, UnexpectedFailuresAnswer500WithEverythingReleased) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPlatform&)> setup;
    std::string report;
  };
  const Case cases[] = {
      {"open refused", [](ScriptedPlatform& p) { p.open_result = 32; }, "VirtualDiskError { result: 32 }"},
      {"attach fails", [](ScriptedPlatform& p) { p.attach_result = 5; }, "VirtualDiskError { result: 5 }"},
      {"physical path fails", [](ScriptedPlatform& p) { p.physical_path_result = 122; },
       "VirtualDiskError { result: 122 }"},
      {"physical path undecodable", [](ScriptedPlatform& p) { p.physical_path = std::u16string(1, char16_t(0xD801)); },
       "UTF-16"},
      {"device does not open", [](ScriptedPlatform& p) { p.create_file_error = 1167; }, "CreateFileW failed: OS error 1167"},
      {"first position move fails", [](ScriptedPlatform& p) { p.seek_error = 131; },
       "SetFilePointerEx failed: OS error 131"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiHarness h;
    c.setup(h.platform);
    testing::StderrCapture capture;
    auto answer = h.call("GET", "/vdisk/C:%5Cd/content?ranges=0:512");
    std::string report = capture.finish();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(report.find("Unexpected failure in get_disk_content: "), std::string::npos) << report;
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    EXPECT_TRUE(h.platform.open_handles.empty());
    EXPECT_TRUE(h.platform.read_sizes.empty());
  }
}

// Requests that run at once, each answered and holding its body before any is pulled.
std::vector<testing::Answer> at_once(ApiHarness& h, const std::vector<std::string>& targets) {
  std::vector<testing::Answer> answers(targets.size());
  std::barrier all_answered(static_cast<std::ptrdiff_t>(targets.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < targets.size(); ++i)
    threads.emplace_back([&, i] {
      web::RequestHead head{"GET", targets[i], 11, with_key()};
      auto body = testing::test_body("");
      web::Response response = h.api.pipeline.handle(head, body);
      answers[i].status = response.effective_status().code;
      all_answered.arrive_and_wait();
      if (auto* streamed = std::get_if<web::StreamedBody>(&response.body)) testing::pull(*streamed, answers[i]);
    });
  for (auto& thread : threads) thread.join();
  return answers;
}

// A backup reads one disk over several connections: the image is attached once for all of them,
// each reads through a device handle of its own, and the disk is detached once the last device
// handle is closed. The same file named in other spellings shares the attachment too.
TEST(ContentRoutes, RequestsForOneDiskAtOnceShareOneAttachment) {
  ApiHarness h;
  h.platform.virtual_size = (1 << 20) + 512;
  h.platform.same_file_as[u"c:/vms/DISK.vhdx"] = u"C:\\VMs\\disk.vhdx";
  h.platform.same_file_as[u"C:\\VMs\\.\\disk.vhdx"] = u"C:\\VMs\\disk.vhdx";
  const std::string spellings[] = {"C:%5CVMs%5Cdisk.vhdx", "c:%2Fvms%2FDISK.vhdx", "C:%5CVMs%5C.%5Cdisk.vhdx"};
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < 8; ++i)
    targets.push_back("/vdisk/" + spellings[i % 3] + "/content?ranges=" + std::to_string(i * 4099) + ":5000,1048576:512");
  auto answers = at_once(h, targets);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_FALSE(answers[i].stream_error);
    EXPECT_EQ(answers[i].body, expected_bytes(h.platform, {{i * 4099, 5000}, {1048576, 512}}));
  }
  EXPECT_EQ(h.platform.attaches.size(), 1u);
  EXPECT_EQ(h.platform.create_files.size(), 16u);  // the image file for its identity, the device
  EXPECT_TRUE(h.platform.faults.empty()) << h.platform.faults.front();
  EXPECT_FALSE(h.platform.attached());
  EXPECT_TRUE(h.platform.open_handles.empty());
  EXPECT_EQ(h.platform.events.back(), "close disk");

  // Attached anew once the last one let it go.
  EXPECT_EQ(h.call("GET", "/vdisk/C:%5CVMs%5Cdisk.vhdx/content?ranges=0:512").status, 200);
  EXPECT_EQ(h.platform.attaches.size(), 2u);
}

// One refused attach answers every request that waited for it; nothing stays attached or open.
TEST(ContentRoutes, ARefusedAttachReachesEveryRequestWaitingForIt) {
  ApiHarness h;
  h.platform.hold_by_running_vm(ScriptedPlatform::RunningVm::attach_refused);
  constexpr std::size_t requests = 4;
  // The first attach answers once every request has opened its disk and is waiting for it.
  h.platform.during_attach = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (h.platform.open_count() < requests + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  testing::StderrCapture capture;
  auto answers = at_once(h, std::vector<std::string>(requests, "/vdisk/C:%5Cd/content?ranges=0:512"));
  std::string report = capture.finish();
  for (const auto& answer : answers) EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(h.platform.attaches.size(), 1u);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = report.find("AttachVirtualDisk failed: VirtualDiskError { result: 32 }", at)) !=
                           std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, requests) << report;
  EXPECT_TRUE(h.platform.open_handles.empty());
}

// The disk of a running virtual machine is held by the VM: the answer is 500, and the report
// names the refused call, gives the platform's code and says what to read instead.
TEST(ContentRoutes, ARunningVirtualMachinesDiskIsAnsweredClearly) {
  struct Case {
    ScriptedPlatform::RunningVm where;
    std::string call;
  };
  for (const Case& c : {Case{ScriptedPlatform::RunningVm::open_refused, "OpenVirtualDisk"},
                        Case{ScriptedPlatform::RunningVm::attach_refused, "AttachVirtualDisk"}}) {
    SCOPED_TRACE(c.call);
    ApiHarness h;
    h.platform.hold_by_running_vm(c.where);
    testing::StderrCapture capture;
    auto answer = h.call("GET", "/vdisk/C:%5CVMs%5Crunning.vhdx/content?ranges=0:512");
    std::string report = capture.finish();
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(report.find("Unexpected failure in get_disk_content: " + c.call +
                          " failed: VirtualDiskError { result: 32 } (the process cannot access the file because it "
                          "is being used by another process) (the disk is in use, as the disk of a running "
                          "virtual machine is: make a checkpoint"),
              std::string::npos)
        << report;
    EXPECT_FALSE(h.platform.attached());
    EXPECT_TRUE(h.platform.open_handles.empty());
  }
}

TEST(ContentLength, SumOfLengths) {
  EXPECT_EQ(total_length({}), 0u);
  EXPECT_EQ(total_length({{5, 1}, {0, ~0ull - 1}}), ~0ull);
  EXPECT_EQ(total_length({{5, 2}, {0, ~0ull - 1}}), std::nullopt);
}

}  // namespace
}  // namespace vdiskd::api
