#pragma once
// The service's own route table in an in-process pipeline over the VirtDisk backend and the
// scripted platform: no sockets; a streamed body is pulled the way the response writer pulls it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "api/route_table.h"
#include "api/service.h"
#include "platform/virtdisk/virtdisk_backend.h"
#include "config/settings.h"
#include "log/logger.h"
#include "support/fake_disks.h"
#include "support/scripted_platform.h"
#include "support/stdout_capture.h"
#include "support/string_body.h"
#include "support/temp_dir.h"
#include "web/error_pages.h"
#include "web/pipeline.h"
#include "web/router.h"

namespace vdiskd::testing {

inline constexpr const char* api_key = "s3cret";

// The body of the api suites' requests: seven bytes a read, or a read that times out.
inline StringBodyReader test_body(std::string bytes, bool fail = false) {
  return fail ? StringBodyReader::failing("timed out", 7) : StringBodyReader(std::move(bytes), 7);
}

struct Answer {
  std::uint16_t status = 0;
  web::Headers headers;
  std::string body;
  bool streamed = false;
  std::optional<std::string> stream_error;
  std::string header(std::string_view name) const {
    const web::Header* h = web::find_header(headers, name);
    return h ? h->value : "<absent>";
  }
};

// Pulls a streamed body as the response writer does: fill the buffer of the chunk size as far
// as the source allows, then go on until the source ends.
inline void pull(web::StreamedBody& streamed, Answer& answer) {
  std::string buffer(streamed.chunk_size, '\0');
  for (;;) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      auto got = streamed.source->read(std::span<char>(buffer.data() + filled, buffer.size() - filled));
      if (!got) {
        answer.stream_error = got.error();
        answer.body.append(buffer.data(), filled);
        return;
      }
      if (*got == 0) break;
      filled += *got;
    }
    answer.body.append(buffer.data(), filled);
    if (filled < buffer.size()) return;
  }
}

inline config::Limits json_limits(std::optional<std::uint64_t> json_limit) {
  config::Limits limits;
  if (json_limit) limits.named.push_back({"json", *json_limit});
  return limits;
}

// The service's route table in an in-process pipeline over a disk backend.
struct ApiPipeline {
  ApiPipeline(const vdisk::DiskBackend& disks, std::optional<std::uint64_t> json_limit)
      : service{api_key, disks, json_limits(json_limit)} {
    web::register_error_pages();
  }
  ApiPipeline(const ApiPipeline&) = delete;
  ApiPipeline& operator=(const ApiPipeline&) = delete;

  // The answer, its streamed body pulled and released before this returns.
  Answer call(std::string method, std::string target, web::Headers headers = {{"auth_key", api_key}},
              std::string body = {}, bool failing_body = false) {
    web::RequestHead head{std::move(method), std::move(target), 11, std::move(headers)};
    auto reader = test_body(std::move(body), failing_body);
    web::Response response = pipeline.handle(head, reader);
    Answer answer;
    answer.status = response.effective_status().code;
    answer.headers = response.headers;
    if (auto* sized = std::get_if<web::SizedBody>(&response.body)) {
      answer.body = sized->bytes;
      answer.headers.push_back({"Content-Length", std::to_string(sized->length)});
    } else if (auto* streamed = std::get_if<web::StreamedBody>(&response.body)) {
      answer.streamed = true;
      EXPECT_EQ(streamed->chunk_size, 16384u);
      pull(*streamed, answer);
    }
    return answer;
  }

  api::ServiceContext service;
  std::vector<web::RouteEntry> routes = api::route_table(service);
  web::Router router{routes};
  web::Pipeline pipeline{router};
};

// The pipeline over the VirtDisk backend and the scripted platform.
struct ApiHarness {
  explicit ApiHarness(std::optional<std::uint64_t> json_limit = std::nullopt) : api(disks, json_limit) {
    platform.known_ids = {u"id", u"rct:1"};  // the change-tracking ids the routes are asked about
  }

  Answer call(std::string method, std::string target, web::Headers headers = {{"auth_key", api_key}},
              std::string body = {}, bool failing_body = false) {
    return api.call(std::move(method), std::move(target), std::move(headers), std::move(body), failing_body);
  }

  ScriptedPlatform platform;
  // Detached as the last reader goes, so that a test sees the release of each request.
  static vdiskd::platform::virtdisk::VirtDiskOptions zero_grace() {
    vdiskd::platform::virtdisk::VirtDiskOptions options;
    options.attachment_grace = std::chrono::milliseconds{0};
    return options;
  }
  vdiskd::platform::virtdisk::VirtDiskBackend disks{platform, zero_grace()};
  ApiPipeline api;
};

// The pipeline over a backend of scripted answers: what the routes make of the disk table's
// answers, with no platform behind them.
struct FakeApiHarness {
  FakeApiHarness() : api(disks, std::nullopt) {}

  Answer call(std::string method, std::string target, web::Headers headers = {{"auth_key", api_key}},
              std::string body = {}) {
    return api.call(std::move(method), std::move(target), std::move(headers), std::move(body));
  }

  FakeDisks disks;
  ApiPipeline api;
};

inline std::string find_header_value(const web::Response& response, std::string_view name) {
  const web::Header* h = web::find_header(response.headers, name);
  return h ? h->value : "<absent>";
}

inline web::Headers with_key(web::Headers more = {}) {
  more.insert(more.begin(), {"auth_key", api_key});
  return more;
}

// The console lines of what `run` does, at the normal level and without colours.
template <typename Run>
std::string log_lines(Run run) {
  ScopedEnv plain("VDISKD_CLI_COLORS", "off");
  log::init_logger(config::LogLevel::normal);
  std::string lines;
  {
    StdoutCapture capture;
    run();
    lines = capture.finish();
  }
  log::init_logger(config::LogLevel::off);
  return lines;
}

}  // namespace vdiskd::testing
