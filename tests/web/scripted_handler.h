#pragma once
// A stand-in for the pipeline: the request path picks what it does with the body and which kind
// of body it answers with, so each test can drive the connection layer through one behaviour.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "web/body.h"
#include "web/pipeline.h"
#include "web/response.h"
#include "web/server.h"
#include "web/tls.h"

namespace vdiskd::testing {

// How many bodies of answers exist: the connection layer must release each one on every path.
inline std::atomic<int> live_sources{0};

// `length` bytes of a known pattern, then an optional error in place of the rest.
// With `file_bytes`, the first that many bytes of the pattern are also held in a file, and every
// other stretch of 4000 bytes is offered as a stretch of that file (the file may end short of
// the pattern, as an image cut short under its reader would).
class PatternSource final : public web::ByteSource {
 public:
  PatternSource(std::size_t length, bool fail_at_end = false, std::size_t file_bytes = 0)
      : length_(length), fail_(fail_at_end) {
    ++live_sources;
#ifndef _WIN32
    if (file_bytes > 0 && (file_ = std::tmpfile()) != nullptr) {
      const std::string bytes = pattern(file_bytes);
      std::fwrite(bytes.data(), 1, bytes.size(), file_);
      std::fflush(file_);
    }
#else
    static_cast<void>(file_bytes);
#endif
  }
  ~PatternSource() override {
    --live_sources;
    if (file_ != nullptr) std::fclose(file_);
  }
  PatternSource(const PatternSource&) = delete;
  PatternSource& operator=(const PatternSource&) = delete;

#ifndef _WIN32
  web::BodyStretch stretch(std::uint64_t max_length) override {
    constexpr std::size_t stretch_size = 4000;
    if (file_ == nullptr || pos_ == length_ || (pos_ / stretch_size) % 2 != 0) return {web::BodyStretch::Kind::copied, max_length};
    const std::size_t n = std::min({static_cast<std::size_t>(max_length), length_ - pos_, stretch_size - pos_ % stretch_size});
    return {web::BodyStretch::Kind::file, n, ::fileno(file_), pos_};
  }
  void skip(std::uint64_t length) override { pos_ += static_cast<std::size_t>(length); }
#endif

  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    if (pos_ == length_) {
      if (fail_) return std::unexpected(std::string("device gone"));
      return 0;
    }
    // Small pieces, so the writer has to gather them into its buffer.
    std::size_t n = std::min({out.size(), length_ - pos_, std::size_t{1000}});
    for (std::size_t i = 0; i < n; ++i) out[i] = pattern_byte(pos_ + i);
    pos_ += n;
    return n;
  }
  static char pattern_byte(std::size_t i) { return static_cast<char>('a' + i % 26); }
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = pattern_byte(i);
    return s;
  }

 private:
  std::size_t length_;
  bool fail_;
  std::size_t pos_ = 0;
  std::FILE* file_ = nullptr;
};

inline std::size_t query_number(std::string_view target, std::string_view name, std::size_t fallback) {
  std::string key = std::string(name) + "=";
  auto at = target.find(key);
  if (at == std::string_view::npos) return fallback;
  std::size_t v = fallback;
  std::from_chars(target.data() + at + key.size(), target.data() + target.size(), v);
  return v;
}

class ScriptedHandler final : public web::RequestHandler {
 public:
  mutable std::atomic<int> calls{0};

  web::Response handle(web::RequestHead& head, web::ByteSource& body) const override {
    ++calls;
    std::string_view target = head.target;
    std::string_view path = target.substr(0, target.find('?'));
    web::Response r;
    if (path == "/echo") {  // the head as it was parsed
      std::string text = head.method + " " + head.target + " " + std::to_string(head.version);
      if (const auto* probe = web::find_header(head.headers, "x-probe")) r.headers.push_back({"X-Seen", probe->value});
      r.body = web::Response::sized(text);
    } else if (path == "/read") {  // the whole body, echoed
      std::string all;
      char buf[700];
      for (;;) {
        auto got = body.read(buf);
        if (!got) {
          r.status = web::HttpStatus{400};
          all = "read failed: " + got.error();
          break;
        }
        if (*got == 0) break;
        all.append(buf, *got);
      }
      r.body = web::Response::sized(all);
    } else if (path == "/peek") {  // what the pipeline does before a guard refuses the request
      web::Body look_ahead(body);
      (void)look_ahead.fill_peek();
      r.status = web::HttpStatus{401};
      r.body = web::Response::sized("denied");
    } else if (path == "/headers") {
      r.headers = {{"X-A", "1"}, {"X-B", "two words"}, {"X-A", "3"}};
      if (target.find("date") != std::string_view::npos) r.headers.push_back({"Date", "Mon, 01 Jan 2024 00:00:00 GMT"});
      r.body = web::Response::sized("h");
    } else if (path == "/stream") {  // unannounced length: chunked
      r.body = web::StreamedBody{std::make_unique<PatternSource>(query_number(target, "n", 0), query_number(target, "fail", 0) != 0),
                                 query_number(target, "chunk", 16384)};
    } else if (path == "/counted") {  // announces `announce` bytes, gives `n`
      std::size_t n = query_number(target, "n", 0);
      r.headers.push_back({"Content-Length", std::to_string(query_number(target, "announce", n))});
      r.body = web::StreamedBody{std::make_unique<PatternSource>(n, query_number(target, "fail", 0) != 0,
                                                                 query_number(target, "files", 0)),
                                 query_number(target, "chunk", 16384)};
    } else if (path == "/throw") {
      throw std::runtime_error("handler failed");
    } else {
      r.status = web::HttpStatus{404};
    }
    return r;
  }
};

// An in-process server on 127.0.0.1, port 0, with the scripted handler.
struct RunningServer {
  explicit RunningServer(web::ServeOptions options = {4, 5, nullptr}, web::TimeLimits limits = {}) {
    auto listener = web::Listener::bind("127.0.0.1", 0);
    if (!listener) throw std::runtime_error("bind failed: " + listener.error().text);
    server = std::make_unique<web::Server>(std::move(*listener), options, handler, limits);
  }
  std::uint16_t port() const { return server->port(); }

  ScriptedHandler handler;
  std::unique_ptr<web::Server> server;
};

}  // namespace vdiskd::testing
