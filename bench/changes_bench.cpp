// A changed-range answer of 1,000,000 ranges: the whole route (guard, path, open, 10,000
// platform calls of 100 ranges, release, the JSON text) against its peer, the same list
// written by nlohmann/json's DOM and dump. Printed as a ratio, with the route's own time
// against its budget of 0.5 s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "api/route_table.h"
#include "api/service.h"
#include "bench_support.h"
#include "config/settings.h"
#include "platform/error_codes.h"
#include "platform/virtdisk/virtdisk.h"
#include "platform/virtdisk/virtdisk_backend.h"
#include "web/error_pages.h"
#include "web/pipeline.h"
#include "web/router.h"

namespace {

using namespace vdiskd;
namespace p = platform;

// A fake platform API feeds generated ranges to the real backend, route table, router and
// pipeline, so a GET request runs end to end without a disk image. The peer builds the same
// offsets and lengths as a JSON list, from the same two constants. Both benchmarks leave their
// times in the reporter, where print_ratios looks them up by name after the run.
constexpr std::uint64_t range_count = 1'000'000;
constexpr std::uint64_t block = 2 << 20;  // every other 2 MiB block changed

// Only what the change query needs: a size and batches of 100 ranges made on the fly.
class ManyChanges final : public p::VirtDiskApi {
 public:
  p::DWORD OpenVirtualDisk(p::VIRTUAL_STORAGE_TYPE*, p::PCWSTR, p::VIRTUAL_DISK_ACCESS_MASK, p::OPEN_VIRTUAL_DISK_FLAG,
                           p::OPEN_VIRTUAL_DISK_PARAMETERS*, p::HANDLE* handle) override {
    *handle = reinterpret_cast<p::HANDLE>(1);
    return 0;
  }
  p::DWORD GetVirtualDiskInformation(p::HANDLE, p::ULONG*, p::GET_VIRTUAL_DISK_INFO* info, p::ULONG*) override {
    info->Size.VirtualSize = range_count * 2 * block;
    return 0;
  }
  p::DWORD SetVirtualDiskInformation(p::HANDLE, p::SET_VIRTUAL_DISK_INFO*) override { return 50; }
  p::DWORD QueryChangesVirtualDisk(p::HANDLE, p::PCWSTR, p::ULONG64 offset, p::ULONG64 length,
                                   p::QUERY_CHANGES_VIRTUAL_DISK_FLAG, p::QUERY_CHANGES_VIRTUAL_DISK_RANGE* ranges,
                                   p::ULONG* count, p::ULONG64* processed) override {
    std::uint64_t first = offset / (2 * block);
    std::uint64_t n = std::min<std::uint64_t>(*count, length / (2 * block));
    for (std::uint64_t i = 0; i < n; ++i) ranges[i] = {(first + i) * 2 * block, block, 0};
    *count = static_cast<p::ULONG>(n);
    *processed = n * 2 * block;
    return 0;
  }
  p::DWORD AttachVirtualDisk(p::HANDLE, p::PSECURITY_DESCRIPTOR, p::ATTACH_VIRTUAL_DISK_FLAG, p::ULONG,
                             p::ATTACH_VIRTUAL_DISK_PARAMETERS*, p::OVERLAPPED*) override {
    return 50;
  }
  p::DWORD GetVirtualDiskPhysicalPath(p::HANDLE, p::ULONG*, p::PWSTR) override { return 50; }
  p::HANDLE CreateFileW(p::PCWSTR, p::DWORD, p::DWORD, p::SECURITY_ATTRIBUTES*, p::DWORD, p::DWORD,
                        p::HANDLE) override {
    return p::INVALID_HANDLE_VALUE;
  }
  p::BOOL SetFilePointerEx(p::HANDLE, p::LARGE_INTEGER, p::LARGE_INTEGER*, p::DWORD) override { return 0; }
  p::BOOL ReadFile(p::HANDLE, void*, p::DWORD, p::DWORD*, p::OVERLAPPED*) override { return 0; }
  p::BOOL CloseHandle(p::HANDLE) override { return 1; }
  p::DWORD GetLastError() override { return 50; }
  p::BOOL GetFileInformationByHandleEx(p::HANDLE, p::FILE_INFO_BY_HANDLE_CLASS, void*, p::DWORD) override { return 0; }
  p::BOOL DeviceIoControl(p::HANDLE, p::DWORD, void*, p::DWORD, void*, p::DWORD, p::DWORD*, p::OVERLAPPED*) override {
    return 0;
  }
  p::DWORD EnablePrivilege(p::PCWSTR) override { return 0; }
};

struct Service {
  Service() { web::register_error_pages(); }
  std::size_t answer_size() {
    web::RequestHead head{"GET", "/vdisk/C:%5Cd/rct/id/changes", 11, {{"auth_key", "k"}}};
    bench::EmptyBody body;
    web::Response response = pipeline.handle(head, body);
    return std::get<web::SizedBody>(response.body).length;
  }
  ManyChanges api;
  platform::virtdisk::VirtDiskBackend disks{api};
  api::ServiceContext context{"k", disks, {}};
  std::vector<web::RouteEntry> routes = api::route_table(context);
  web::Router router{routes};
  web::Pipeline pipeline{router};
};

Service& service() {
  static Service s;
  return s;
}

void BM_changes_route(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(service().answer_size());
}
// MinTime becomes part of the reported name, and the unit sets the scale of the kept time;
// print_ratios relies on both.
BENCHMARK(BM_changes_route)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_peer_nlohmann_dump(benchmark::State& state) {
  for (auto _ : state) {
    // The list is built and destroyed inside the loop, so the DOM's allocations count towards the
    // peer's time.
    nlohmann::json list = nlohmann::json::array();
    for (std::uint64_t i = 0; i < range_count; ++i) list.push_back({{"offset", i * 2 * block}, {"length", block}});
    std::string text = list.dump();
    benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_peer_nlohmann_dump)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_ratios(const bench::TimesReporter& reporter) {
  // A benchmark left out by a filter yields 0, which suppresses the lines that need it.
  double route = reporter.time("BM_changes_route/min_time:2.000").value_or(0);
  double peer = reporter.time("BM_peer_nlohmann_dump/min_time:2.000").value_or(0);
  if (route > 0 && peer > 0) std::printf("changes route / nlohmann DOM and dump: %.2f (lower is faster)\n", route / peer);
  if (route > 0)
    std::printf("1,000,000 ranges answered in %.3f s (budget 0.5 s): %s\n", route / 1e3,
                route / 1e3 < 0.5 ? "within" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  // This first answer also constructs the service, keeping its setup out of the measured
  // iterations.
  std::printf("answer of %zu bytes\n", service().answer_size());
  benchmark::Initialize(&argc, argv);
  bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
}
