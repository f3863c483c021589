#include "web/response_writer.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "log/logger.h"
#include "web/http.h"

namespace vdiskd::web {

namespace {

using log::Kind;
using log::Origin;
using log::Severity;

// Small sized answers leave in the same write as their head.
constexpr std::size_t coalesce_limit = 64 * 1024;

void append_number(std::string& out, std::uint64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

struct Outcome {
  std::optional<std::string> error;  // absent: everything was written
  bool reusable = true;
};

Outcome failed(std::string error) { return Outcome{std::move(error), false}; }

std::string short_body(std::uint64_t missing) {
  std::string text = "the body ended ";
  append_number(text, missing);
  text += " bytes short of its Content-Length";
  return text;
}

// What one fill of the buffer gave: the bytes read, and the source's error if it failed.
// Bytes read before a failure still go out, so the client sees how far the body got.
struct Filled {
  std::size_t size = 0;
  std::optional<std::string> error;
};

// Reads into `out` until it is full, the source ends or it fails.
Filled fill(ByteSource& source, std::span<char> out) {
  Filled f;
  while (f.size < out.size()) {
    auto got = source.read(out.subspan(f.size));
    if (!got) {
      f.error = got.error();
      break;
    }
    if (*got == 0) break;
    f.size += *got;
  }
  return f;
}

Outcome write_all(Stream& stream, std::span<const char> bytes) {
  if (auto w = stream.write(bytes); !w) return failed(w.error().text);
  return {};
}

Outcome write_sized(Stream& stream, std::string& head, const SizedBody& body, bool head_request) {
  std::uint64_t available = std::min<std::uint64_t>(body.bytes.size(), body.length);
  std::string_view bytes(body.bytes.data(), head_request ? 0 : static_cast<std::size_t>(available));
  if (bytes.size() <= coalesce_limit) {
    head += bytes;
    if (Outcome o = write_all(stream, head); o.error) return o;
  } else {
    if (Outcome o = write_all(stream, head); o.error) return o;
    if (Outcome o = write_all(stream, bytes); o.error) return o;
  }
  if (!head_request && available < body.length) return failed(short_body(body.length - available));
  return {};
}

// The most a file or zero stretch is asked for at once: large enough that each send moves a
// lot, small enough that a source need not look far ahead.
constexpr std::uint64_t stretch_limit = 8 * 1024 * 1024;

// Sends a file or zero stretch of the source, if that is what comes next; nothing when the next
// bytes must be copied.
std::optional<Outcome> send_stretch(Stream& stream, ByteSource& source, std::uint64_t& remaining) {
  const BodyStretch next = source.stretch(std::min(remaining, stretch_limit));
  if (next.kind == BodyStretch::Kind::copied || next.length == 0) return std::nullopt;
  const std::uint64_t n = std::min(next.length, remaining);
  auto sent = next.kind == BodyStretch::Kind::file ? stream.send_file(next.file, next.file_offset, n) : stream.send_zeros(n);
  if (!sent) return failed(sent.error().text);
  source.skip(n);
  remaining -= n;
  return Outcome{};
}

// The answer announced its own length: plain bytes, exactly that many. Where the stream and the
// source allow it, file bytes and zeros go out without passing through the buffer.
Outcome write_counted(Stream& stream, StreamedBody& body, std::uint64_t length) {
  const bool direct = stream.sends_files();
  std::vector<char> buffer;  // only once a stretch must be copied
  std::uint64_t remaining = length;
  while (remaining > 0) {
    if (direct) {
      if (auto sent = send_stretch(stream, *body.source, remaining)) {
        if (sent->error) return *sent;
        continue;
      }
    }
    if (buffer.empty()) buffer.resize(std::max<std::size_t>(body.chunk_size, 1));
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
    Filled got = fill(*body.source, std::span<char>(buffer.data(), want));
    if (got.size > 0) {
      if (Outcome o = write_all(stream, std::span<const char>(buffer.data(), got.size)); o.error) return o;
      remaining -= got.size;
    }
    if (got.error) return failed(*got.error);
    // A client waiting for bytes that never come would hang: the connection ends instead.
    if (got.size < want) return failed(short_body(remaining));
  }
  return {};
}

// Each filled buffer goes out as one chunk: size line, data and CR LF in a single write.
Outcome write_chunked(Stream& stream, StreamedBody& body) {
  constexpr std::size_t prefix = 18;  // up to 16 hex digits and CR LF
  std::size_t chunk = std::max<std::size_t>(body.chunk_size, 1);
  std::vector<char> buffer(prefix + chunk + 2);
  for (;;) {
    Filled got = fill(*body.source, std::span<char>(buffer.data() + prefix, chunk));
    if (got.size == 0) {
      if (got.error) return failed(*got.error);
      break;
    }
    char hex[16];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, got.size, 16);
    std::size_t digits = static_cast<std::size_t>(end - hex);
    char* start = buffer.data() + prefix - digits - 2;
    std::copy(hex, end, start);
    start[digits] = '\r';
    start[digits + 1] = '\n';
    char* tail = buffer.data() + prefix + got.size;
    tail[0] = '\r';
    tail[1] = '\n';
    if (Outcome o = write_all(stream, std::span<const char>(start, tail + 2)); o.error) return o;
    if (got.error) return failed(*got.error);  // no last chunk: the client sees the body is cut
    if (got.size < chunk) break;
  }
  return write_all(stream, std::string_view("0\r\n\r\n"));
}

// An HTTP/1.0 client knows no chunks: the bytes as they come, and the end of the connection
// marks the end of the body.
Outcome write_until_close(Stream& stream, StreamedBody& body) {
  std::vector<char> buffer(std::max<std::size_t>(body.chunk_size, 1));
  for (;;) {
    Filled got = fill(*body.source, buffer);
    if (got.size > 0)
      if (Outcome o = write_all(stream, std::span<const char>(buffer.data(), got.size)); o.error) return o;
    if (got.error) return failed(*got.error);
    if (got.size < buffer.size()) break;
  }
  return Outcome{std::nullopt, false};
}

Outcome write_message(Stream& stream, Response& response, const ResponseFrame& frame) {
  HttpStatus status = response.effective_status();
  std::string head;
  head.reserve(512);
  head += frame.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(head, status.code);
  head += ' ';
  head += status.reason();
  head += "\r\n";

  bool has_close = false;
  for (const Header& h : response.headers)
    if (iequals(h.name, "connection") && iequals(h.value, "close")) has_close = true;
  if (frame.close && !has_close) append_header(head, "Connection", "close");

  auto* streamed = std::get_if<StreamedBody>(&response.body);
  std::optional<std::uint64_t> own_length;
  bool own_length_seen = false;
  for (const Header& h : response.headers) {
    if (iequals(h.name, "content-length")) {
      // The writer sets the length of sized and empty bodies itself.
      if (!streamed) continue;
      if (!own_length_seen) own_length = parse_length(h.value);
      own_length_seen = true;
    }
    append_header(head, h.name, h.value);
  }
  if (own_length_seen && !own_length) return failed("the answer's own Content-Length is not a number");

  if (auto* sized = std::get_if<SizedBody>(&response.body)) {
    head += "Content-Length: ";
    append_number(head, sized->length);
    head += "\r\n";
  } else if (!streamed) {
    head += "Content-Length: 0\r\n";
  }
  if (!find_header(response.headers, "date")) append_header(head, "Date", http_date_now());
  bool chunked = streamed && !own_length && frame.version >= 11;
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";

  if (auto* sized = std::get_if<SizedBody>(&response.body)) return write_sized(stream, head, *sized, frame.head_request);
  if (Outcome o = write_all(stream, head); o.error || !streamed || frame.head_request) return o;
  if (!streamed->source) return own_length && *own_length > 0 ? failed(short_body(*own_length)) : Outcome{};
  if (own_length) return write_counted(stream, *streamed, *own_length);
  if (chunked) return write_chunked(stream, *streamed);
  return write_until_close(stream, *streamed);
}

}  // namespace

bool write_response(Stream& stream, Response& response, const ResponseFrame& frame) {
  Outcome outcome = write_message(stream, response, frame);
  if (outcome.error) {
    VDISKD_LOG(Severity::error, Kind::indented, Origin::service,
               "Failed to write response: " + *outcome.error + ".");
  } else {
    VDISKD_LOG(Severity::info, Kind::indented, Origin::service,
               log::paint("Response succeeded.", log::Style::green));
  }
  return outcome.reusable;
}

}  // namespace vdiskd::web
