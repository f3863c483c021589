#include "backup/content_fetch.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace vdiskd::backup {

namespace {

// Ranges per request: a few hundred KiB of JSON, well inside the service's default body limit.
constexpr std::size_t max_ranges_per_request = 8192;

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<Request> make_requests(const RangeList& ranges, std::uint64_t unit, std::uint64_t request_bytes) {
  std::vector<Request> requests;
  Request current;
  std::uint64_t current_unit = ~std::uint64_t{0};
  for (Range r : ranges) {
    while (r.length > 0) {
      const std::uint64_t this_unit = r.offset / unit;
      const std::uint64_t take = std::min(r.length, (this_unit + 1) * unit - r.offset);
      // A new unit may start a new request; a unit's pieces stay together.
      if (this_unit != current_unit && current.bytes > 0 &&
          (current.bytes + take > request_bytes || current.ranges.size() >= max_ranges_per_request)) {
        requests.push_back(std::move(current));
        current = {};
      }
      current_unit = this_unit;
      current.ranges.push_back({r.offset, take});
      current.bytes += take;
      r.offset += take;
      r.length -= take;
    }
  }
  if (current.bytes > 0) requests.push_back(std::move(current));
  return requests;
}

namespace {

struct Waiting {
  std::size_t chunk;
  int attempt;
  Clock::time_point not_before;
};

struct Transfer {
  const Request* chunk = nullptr;
  std::size_t index = 0;
  int attempt = 1;
  ContentSink* sink = nullptr;
  const FetchEvents* events = nullptr;

  CurlHeaders headers;
  CurlEasy easy;
  HeadWatch head;
  std::string request_body;
  char detail[CURL_ERROR_SIZE] = "";

  long status = 0;
  std::string error_body;
  std::size_t range = 0;
  std::uint64_t in_range = 0;
  std::uint64_t received = 0;
  std::optional<Error> failure;

  // The body's bytes, laid over the chunk's ranges in order.
  std::size_t take(const char* data, std::size_t n) {
    if (status == 0) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      error_body.append(data, std::min<std::size_t>(n, 4096 - std::min<std::size_t>(4096, error_body.size())));
      return n;
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    std::size_t left = n;
    while (left > 0) {
      if (range == chunk->ranges.size()) {
        failure = Error{exit_service, "the service sent more content than was asked for"};
        return 0;
      }
      const Range& r = chunk->ranges[range];
      // The sink gets the pieces straight from the transfer's buffer, in order.
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(r.length - in_range, left));
      if (auto put = sink->put(index, r.offset + in_range, std::span(bytes, piece)); !put) {
        failure = put.error();
        return 0;
      }
      bytes += piece;
      left -= piece;
      in_range += piece;
      if (in_range == r.length) {
        ++range;
        in_range = 0;
      }
    }
    received += n;
    events->received(static_cast<std::int64_t>(n));
    return n;
  }

  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->take(data, size * count);
  }
};

std::string range_list_json(const RangeList& ranges) {
  std::string text = "[";
  for (const Range& r : ranges) {
    if (text.size() > 1) text += ',';
    text += '[' + std::to_string(r.offset) + ',' + std::to_string(r.length) + ']';
  }
  return text + ']';
}

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

std::string describe(const Request& chunk) {
  const Range& first = chunk.ranges.front();
  return "content from offset " + std::to_string(first.offset) + " (" + std::to_string(chunk.bytes) + " bytes)";
}

}  // namespace

std::expected<void, Error> fetch_content(const ServiceClient& client, const std::vector<Request>& chunks,
                                        unsigned connections, ContentSink& sink, const FetchEvents& events) {
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!multi) return std::unexpected(Error{exit_service, "cannot set up transfers"});
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  const std::string url = client.disk_url("/content");

  std::deque<Waiting> queue;
  std::vector<std::size_t> finishing;  // received in full, for the sink to finish
  for (std::size_t i = 0; i < chunks.size(); ++i) queue.push_back({i, 1, Clock::time_point{}});
  std::vector<std::unique_ptr<Transfer>> running;
  // Handles leave the multi before either is cleaned up, on every path.
  struct Detach {
    CURLM* multi;
    std::vector<std::unique_ptr<Transfer>>& running;
    ~Detach() {
      for (auto& t : running) curl_multi_remove_handle(multi, t->easy.get());
    }
  } detach{multi.get(), running};

  auto start = [&](const Waiting& w) -> std::expected<void, Error> {
    auto t = std::make_unique<Transfer>();
    t->chunk = &chunks[w.chunk];
    t->index = w.chunk;
    t->attempt = w.attempt;
    t->sink = &sink;
    t->events = &events;
    t->headers.add("Content-Type: application/json");
    t->easy = client.new_handle(t->headers);
    if (!t->easy) return std::unexpected(Error{exit_service, "cannot set up a transfer"});
    t->request_body = range_list_json(t->chunk->ranges);
    CURL* h = t->easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->request_body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Transfer::write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->detail);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
    t->head.watch(h);
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
      return std::unexpected(Error{exit_service, "cannot start a transfer"});
    running.push_back(std::move(t));
    return {};
  };

  // What to do with a transfer that ended: its chunk is done, tried again, or the run fails.
  auto ended = [&](Transfer& t, CURLcode code) -> std::expected<void, Error> {
    if (t.failure) return std::unexpected(*t.failure);
    const std::string what = describe(*t.chunk);
    if (code == CURLE_OK && t.head.complete && t.status == 0)
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &t.status);
    if (code == CURLE_OK && t.head.complete && t.status != 200)
      return std::unexpected(client.answer_error(what, t.status, t.error_body));
    bool short_body = code == CURLE_OK && (t.received != t.chunk->bytes || !t.head.complete);
    if (code == CURLE_OK && !short_body) {
      finishing.push_back(t.index);
      return {};
    }
    if (!short_body && worth_retrying(code, t.head) == Retry::no)
      return std::unexpected(client.transfer_error(what, code, t.detail));
    events.received(-static_cast<std::int64_t>(t.received));
    if (t.attempt == attempts) {
      std::string text = what + ": the answer ended short (" + std::to_string(t.received) + " of " +
                         std::to_string(t.chunk->bytes) + " bytes";
      if (code != CURLE_OK) text += ", " + std::string(curl_easy_strerror(code));
      return std::unexpected(Error{exit_service, text + ") in each of " + std::to_string(attempts) + " attempts"});
    }
    sink.restart(t.index);
    queue.push_front({t.index, t.attempt + 1, Clock::now() + std::chrono::milliseconds(250 * t.attempt)});
    return {};
  };

  // Requests received in full are done.
  auto finish_written = [&]() -> std::expected<void, Error> {
    for (auto it = finishing.begin(); it != finishing.end();) {
      if (auto done = sink.finish(*it); !done) return done;
      if (auto done = events.request_done(*it); !done) return done;
      it = finishing.erase(it);
    }
    return {};
  };

  auto last_tick = Clock::now();
  while (!queue.empty() || !running.empty() || !finishing.empty()) {
    bool progressed = false;
    if (auto done = finish_written(); !done) return done;
    // Fill the idle connections with the next chunks that may start (a chunk tried again once
    // the pieces of its last attempt are written).
    for (auto it = queue.begin(); it != queue.end() && running.size() < connections;) {
      if (it->not_before > Clock::now()) {
        ++it;
        continue;
      }
      if (auto started = start(*it); !started) return started;
      it = queue.erase(it);
      progressed = true;
    }
    int still_running = 0;
    if (curl_multi_perform(multi.get(), &still_running) != CURLM_OK)
      return std::unexpected(Error{exit_service, "the transfers failed"});
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* h = message->easy_handle;
      CURLcode code = message->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      curl_multi_remove_handle(multi.get(), h);
      auto it = std::find_if(running.begin(), running.end(), [&](const auto& p) { return p.get() == t; });
      std::unique_ptr<Transfer> owned = std::move(*it);
      running.erase(it);
      if (auto next = ended(*owned, code); !next) return next;
      progressed = true;
    }
    if (Clock::now() - last_tick >= std::chrono::milliseconds(200)) {
      last_tick = Clock::now();
      if (auto ticked = events.tick(); !ticked) return ticked;
    }
    // A transfer that just ended leaves its connection idle: the next chunk starts at once
    // rather than after a wait. Otherwise sleep until a socket moves, a retry is due or the
    // writers catch up.
    if (progressed) continue;
    if (!running.empty()) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    else if (!queue.empty() || !finishing.empty()) curl_multi_poll(multi.get(), nullptr, 0, 5, nullptr);
  }
  return {};
}

}  // namespace vdiskd::backup
