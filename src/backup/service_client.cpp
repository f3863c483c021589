#include "backup/service_client.h"

#include "text/strings.h"

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace vdiskd::backup {

std::string encode_segment(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      text::append_hex_byte(out, c, text::HexCase::upper);
    }
  }
  return out;
}

bool retryable(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

void HeadWatch::watch(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeadWatch::line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
}

std::size_t HeadWatch::line(char* data, std::size_t size, std::size_t count, void* self) {
  auto* watch = static_cast<HeadWatch*>(self);
  const std::size_t n = size * count;
  watch->any = true;
  const std::string_view text(data, n);
  if (text == "\r\n" || text == "\n") {
    watch->complete = true;
  } else if (text.starts_with("HTTP/")) {
    // An interim answer (100 Continue) ends with a blank line too; the final head follows it.
    watch->complete = false;
  }
  return n;
}

Retry worth_retrying(CURLcode code, const HeadWatch& head) {
  if (code == CURLE_OK) return head.complete ? Retry::no : Retry::yes;
  if (code == CURLE_OPERATION_TIMEDOUT && !head.any) return Retry::no;
  return retryable(code) ? Retry::yes : Retry::no;
}

namespace {

// The server's certificate is taken exactly when its SHA-256 is the pinned one: no chain, no
// certificate authority, no host name; anything else ends the handshake before a request.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<CertificatePin*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::array<unsigned char, 32> digest{};
  unsigned length = 0;
  if (leaf == nullptr || X509_digest(leaf, EVP_sha256(), digest.data(), &length) != 1 || length != digest.size()) {
    pin->refused = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (digest != pin->expected) {
    pin->seen = digest;
    pin->refused = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

CURLcode pin_context(CURL*, void* context, void* pin) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), verify_pinned, pin);
  return CURLE_OK;
}

}  // namespace

ServiceClient::ServiceClient(const Options& options) : options_(options) {
  if (options.fingerprint) {
    pin_ = std::make_unique<CertificatePin>();
    pin_->expected = *options.fingerprint;
  }
}

std::string ServiceClient::disk_url(const std::string& suffix) const {
  return options_.url + "/vdisk/" + encode_segment(options_.disk) + suffix;
}

CurlEasy ServiceClient::new_handle(CurlHeaders& headers) const {
  CurlEasy easy(curl_easy_init());
  if (!easy) return easy;
  CURL* h = easy.get();
  headers.add("auth_key: " + options_.key);
  headers.add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options_.timeout);
  // A transfer that moves nothing for the time limit, before its first byte or later, is a lost
  // connection.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options_.timeout);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (pin_) {
    // The pin replaces the chain and the host name: a certificate the service made itself.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, pin_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, pin_.get());
  }
  if (options_.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  return easy;
}

Error ServiceClient::answer_error(const std::string& what, long status, const std::string& body) const {
  std::string text = what + ": the service answered " + std::to_string(status);
  if (status == 401) return {exit_usage, text + " (the auth_key was refused)"};
  if (status == 404 && body.starts_with("Bad vdisk path: ")) return {exit_usage, text + ": " + body};
  if (!body.empty() && body.size() < 200 && body.find('<') == std::string::npos) text += ": " + body;
  return {exit_service, text};
}

Error ServiceClient::transfer_error(const std::string& what, CURLcode code, const char* detail) const {
  if (pin_ && pin_->refused)
    return {exit_usage, "the service's certificate has the fingerprint " + fingerprint_text(pin_->seen) +
                            ", not the pinned " + fingerprint_text(pin_->expected) + "; nothing was sent"};
  std::string text = what + ": " + curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') text += " (" + std::string(detail) + ")";
  // A --ca file that is missing or holds no certificate is the caller's configuration.
  if (code == CURLE_SSL_CACERT_BADFILE) return {exit_usage, text + " (the --ca file " + options_.ca_file + ")"};
  if (code == CURLE_OPERATION_TIMEDOUT) text += " (--timeout " + std::to_string(options_.timeout) + ")";
  return {exit_service, text};
}

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

}  // namespace

std::expected<ServiceClient::Answer, Error> ServiceClient::exchange(const std::string& method,
                                                                    const std::string& suffix) const {
  const std::string what = method + " " + suffix;
  for (int attempt = 1;; ++attempt) {
    CurlHeaders headers;
    CurlEasy easy = new_handle(headers);
    if (!easy) return std::unexpected(Error{exit_service, "cannot set up a transfer"});
    Answer answer;
    HeadWatch head;
    head.watch(easy.get());
    char detail[CURL_ERROR_SIZE] = "";
    const std::string url = disk_url(suffix);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer.body);
    if (method == "PUT") {
      curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, 0L);
    }
    CURLcode code = curl_easy_perform(easy.get());
    if (code == CURLE_OK && head.complete) {
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
      return answer;
    }
    if (worth_retrying(code, head) == Retry::no || attempt == attempts) {
      Error error = code == CURLE_OK ? Error{exit_service, what + ": the answer ended inside its head"}
                                     : transfer_error(what, code, detail);
      if (attempt > 1) error.text += ", after " + std::to_string(attempt) + " attempts";
      return std::unexpected(error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
  }
}

namespace {

template <typename T>
std::expected<T, Error> parse_json(const std::string& what, const std::string& body, T (*read)(const nlohmann::json&)) {
  try {
    return read(nlohmann::json::parse(body));
  } catch (const std::exception& e) {
    return std::unexpected(Error{exit_service, what + ": the answer is not what the service sends: " + e.what()});
  }
}

}  // namespace

std::expected<DiskInfo, Error> ServiceClient::info() const {
  auto answer = exchange("GET", "/info");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(answer_error("GET /info", answer->status, answer->body));
  return parse_json<DiskInfo>("GET /info", answer->body, [](const nlohmann::json& j) {
    DiskInfo info;
    info.virtual_size = j.at("virtual_size").get<std::uint64_t>();
    if (!j.at("parent_path").is_null()) info.parent_path = j.at("parent_path").get<std::string>();
    return info;
  });
}

std::expected<TrackingState, Error> ServiceClient::tracking_state() const {
  auto answer = exchange("GET", "/rct");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(answer_error("GET /rct", answer->status, answer->body));
  return parse_json<TrackingState>("GET /rct", answer->body, [](const nlohmann::json& j) {
    return TrackingState{j.at("enabled").get<bool>(), j.at("newer_changes").get<bool>(),
                         j.at("most_recent_id").get<std::string>()};
  });
}

std::expected<void, Error> ServiceClient::enable_tracking() const {
  auto answer = exchange("PUT", "/rct?enabled=true");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200)
    return std::unexpected(answer_error("PUT /rct?enabled=true", answer->status, answer->body));
  return {};
}

std::expected<std::optional<RangeList>, Error> ServiceClient::changes_since(const std::string& id) const {
  const std::string suffix = "/rct/" + encode_segment(id) + "/changes";
  const std::string what = "GET /rct/" + id + "/changes";
  auto answer = exchange("GET", suffix);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 404 && answer->body.starts_with("RCT ID not found: ")) return std::nullopt;
  if (answer->status != 200) return std::unexpected(answer_error(what, answer->status, answer->body));
  auto ranges = parse_json<RangeList>(what, answer->body, [](const nlohmann::json& j) {
    RangeList list;
    list.reserve(j.size());
    for (const auto& r : j.get_ref<const nlohmann::json::array_t&>())
      list.push_back({r.at("offset").get<std::uint64_t>(), r.at("length").get<std::uint64_t>()});
    return list;
  });
  if (!ranges) return std::unexpected(ranges.error());
  return std::optional<RangeList>(std::move(*ranges));
}

}  // namespace vdiskd::backup
