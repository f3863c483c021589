#pragma once
// The service's disk routes as vdiskd-backup speaks them, over libcurl: the disk's size and
// parent, change tracking, change and allocation queries, and the settings every request shares
// (the key header, TLS trust) for the content transfers.

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/error.h"
#include "backup/options.h"
#include "vdisk/records.h"

namespace vdiskd::backup {

// A byte range of a disk, the service's own record.
using Range = vdisk::VirtualDiskChangeRange;
using RangeList = vdisk::RangeList;

struct DiskInfo {
  std::uint64_t virtual_size = 0;
  std::optional<std::string> parent_path;
};

struct TrackingState {
  bool enabled = false;
  bool newer_changes = false;
  std::string most_recent_id;
};

// Every byte except the unreserved ones percent-encoded, so any host path is one segment.
std::string encode_segment(const std::string& text);

// A short body, a reset or silent connection: worth another attempt.
bool retryable(CURLcode code);

// What arrived of an answer's head: any byte at all, and the blank line that ends it. An answer
// that ends before its head is complete was cut like a short body; a service that sends nothing
// before the first-byte time limit is not there, and asking it again only waits as long again.
struct HeadWatch {
  bool any = false;
  bool complete = false;
  void watch(CURL* easy);

 private:
  static std::size_t line(char* data, std::size_t size, std::size_t count, void* self);
};

enum class Retry { no, yes };
// Whether a transfer that ended with `code`, having seen `head`, is worth another attempt.
Retry worth_retrying(CURLcode code, const HeadWatch& head);

// One attempt more after a failure the network may mend; how often a request is tried in all.
inline constexpr int attempts = 4;

class CurlHeaders {
 public:
  CurlHeaders() = default;
  CurlHeaders(CurlHeaders&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }
  CurlHeaders& operator=(CurlHeaders&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  ~CurlHeaders() { curl_slist_free_all(list_); }
  void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// --fingerprint: the certificate the service must show, and what the check saw of one it refused.
struct CertificatePin {
  std::array<unsigned char, 32> expected{};
  std::array<unsigned char, 32> seen{};
  bool refused = false;
};

class ServiceClient {
 public:
  // `options.disk` names the disk of the disk routes.
  explicit ServiceClient(const Options& options);

  // The route's full URL: the service, /vdisk/, the encoded disk and `suffix` ("/info" ...).
  std::string disk_url(const std::string& suffix) const;
  // A handle with the settings every request shares (key header, TLS, time limits); `headers`
  // gets the key and must outlive the transfer.
  CurlEasy new_handle(CurlHeaders& headers) const;
  // The message for an answer other than 200 to `what`: 401 and a missing disk are the
  // caller's configuration, everything else the service's.
  Error answer_error(const std::string& what, long status, const std::string& body) const;
  Error transfer_error(const std::string& what, CURLcode code, const char* detail) const;

  std::expected<DiskInfo, Error> info() const;
  std::expected<TrackingState, Error> tracking_state() const;
  std::expected<void, Error> enable_tracking() const;
  // The ranges since `id` (`*`: every range that may hold data); nothing when the service does
  // not know the id.
  std::expected<std::optional<RangeList>, Error> changes_since(const std::string& id) const;

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  std::expected<Answer, Error> exchange(const std::string& method, const std::string& suffix) const;

  const Options& options_;
  std::unique_ptr<CertificatePin> pin_;
};

}  // namespace vdiskd::backup
