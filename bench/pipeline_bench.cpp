// What the pipeline adds to an answer: a whole request through intake, look-ahead, routing and
// the guard, against its peer, building the same error page answer alone. Printed as ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "log/logger.h"
#include "api/route_table.h"
#include "web/router.h"
#include "web/error_pages.h"
#include "web/pipeline.h"

namespace {

using namespace vdiskd;

// Requests are pushed through a real router and pipeline whose handlers return a fixed JSON text,
// so the time left is the pipeline's own. Three targets and header sets end in a missing route, a
// refused key and a full answer, while the peer builds only the 404 response. All of them use one
// Service, and print_ratios divides each time by the peer's.
constexpr std::string_view key = "0123456789abcdef0123456789abcdef";

std::expected<void, web::HttpStatus> key_guard(const web::Request& request) {
  // Only the guard's verdict matters here: its error status is passed on, and the guard object
  // itself is dropped.
  if (auto guard = api::AuthKeyGuard::from_request(request, key); !guard) return std::unexpected(guard.error());
  return {};
}

web::RouteOutcome answer(web::Request&, web::Body&) {
  return web::json(std::string(R"({"virtual_size":1073741824})"));
}

// The shapes of the service's own table, so matching does the same work.
const web::RouteEntry routes[] = {
    {"get_disk_info", web::Method::Get, "/vdisk/<path>/info", "application/json", answer, {}, key_guard},
    {"get_rct_info", web::Method::Get, "/vdisk/<path>/rct", "application/json", answer, {}, key_guard},
    {"set_rct_info", web::Method::Put, "/vdisk/<path>/rct?<enabled>", {}, answer, {}, key_guard},
    {"query_disk_changes", web::Method::Get, "/vdisk/<path>/rct/<rct_id>/changes", "application/json", answer, {}, key_guard},
    {"get_disk_content", web::Method::Get, "/vdisk/<path>/content?<ranges>", {}, answer, {}, key_guard},
    {"get_disk_content_post", web::Method::Post, "/vdisk/<path>/content", "application/json", answer, {}, key_guard},
};

struct Service {
  Service() : router(routes) {
    // Logging is switched off so that the cost of printing messages stays out of the ratios.
    log::init_logger(config::LogLevel::off);
    web::register_error_pages();
  }
  // The router has to stay declared before the pipeline, which is initialized from it.
  web::Router router;
  web::Pipeline pipeline{router};
};

Service& service() {
  static Service s;
  return s;
}

web::Headers client_headers(bool with_key) {
  web::Headers h{{"Host", "127.0.0.1:8000"}, {"User-Agent", "wrk"}, {"Accept", "*/*"}};
  // This must match the key constant above, or json_answer would time a refusal.
  if (with_key) h.push_back({"auth_key", "0123456789abcdef0123456789abcdef"});
  return h;
}

void run_request(benchmark::State& state, const char* target, bool with_key) {
  Service& s = service();
  const web::Headers headers = client_headers(with_key);
  for (auto _ : state) {
    // Head and body are made anew for each request, so copying the headers is timed too; the peer
    // makes the same copy to cancel that out.
    web::RequestHead head{"GET", target, 11, headers};
    bench::EmptyBody body;
    benchmark::DoNotOptimize(s.pipeline.handle(head, body));
  }
}

void peer_error_page(benchmark::State& state) {
  // Called for its side effect: the error pages must be registered before error_response is timed,
  // and this benchmark may be the first to run.
  service();
  const web::Headers headers = client_headers(false);
  for (auto _ : state) {
    web::RequestHead head{"GET", "/vdisk/C:%5Cdisk.vhdx/nothing", 11, headers};  // the same copies
    // Without this the compiler could drop the otherwise unused head, and its copies with it.
    benchmark::DoNotOptimize(head);
    benchmark::DoNotOptimize(web::error_response(web::HttpStatus{404}));
  }
}
// No route template ends in "nothing", so this gives the 404 that the peer builds directly.
void no_route(benchmark::State& state) { run_request(state, "/vdisk/C:%5Cdisk.vhdx/nothing", false); }
// The target matches the info route, but without auth_key the request stops at key_guard and never
// reaches answer.
void unauthorized(benchmark::State& state) { run_request(state, "/vdisk/C:%5Cdisk.vhdx/info", false); }
void json_answer(benchmark::State& state) { run_request(state, "/vdisk/C:%5Cdisk.vhdx/info", true); }

BENCHMARK(peer_error_page);
BENCHMARK(no_route);
BENCHMARK(unauthorized);
BENCHMARK(json_answer);

// Each run's time as a multiple of the peer's.
void print_ratios(const bench::TimesReporter& reporter) {
  auto peer = reporter.time("peer_error_page");
  // Without a usable peer time, for example when a filter left it out, nothing is printed and no
  // division by zero can occur.
  if (!peer || *peer <= 0) return;
  // With the peer at 500 ns and no_route at 1,500 ns, the line reads 3.00x. Lines come in name
  // order, as the times are kept in a map.
  for (const auto& [name, time] : reporter.times())
    if (name != "peer_error_page") std::printf("%-16s %.2fx peer_error_page\n", name.c_str(), time / *peer);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
}
