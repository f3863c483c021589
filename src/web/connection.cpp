#include "web/connection.h"

#include "web/error_pages.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "log/logger.h"
#include "web/connection_input.h"
#include "web/http.h"
#include "web/request_parser.h"
#include "web/response_writer.h"
#include "web/stream.h"
#include "web/tls_stream.h"

namespace vdiskd::web {

namespace {

using log::Kind;
using log::Origin;
using log::Severity;
using std::chrono::milliseconds;

constexpr std::size_t drain_limit = 1024;
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// The connection layer's own lines; the text is built only when the level lets it through.
#define VDISKD_CONNECTION_DEBUG(text) VDISKD_LOG(Severity::debug, Kind::plain, Origin::connection, (text))
#define VDISKD_CONNECTION_INFO(text) VDISKD_LOG(Severity::info, Kind::plain, Origin::connection, (text))

// Why no request head could be read; each ends the connection without a response.
struct PeerClosed {};
struct ReadFailed {
  SocketError error;
};
struct Malformed {
  std::string reason;
};
using HeadFailure = std::variant<PeerClosed, ReadFailed, Malformed>;

void log_failure(const HeadFailure& failure) {
  struct {
    void operator()(const PeerClosed&) const {
      VDISKD_LOG(Severity::trace, Kind::plain, Origin::connection, "tcp closed, cancelling keep-alive loop");
    }
    void operator()(const ReadFailed& f) const {
      if (f.error.kind == SocketError::Kind::reset)
        return (*this)(PeerClosed{});
      VDISKD_CONNECTION_DEBUG("ioerror in keepalive loop = " + f.error.text);
    }
    void operator()(const Malformed& m) const { VDISKD_CONNECTION_INFO("request error = " + m.reason); }
  } visitor;
  std::visit(visitor, failure);
}

// Empty lines before a request line are not part of it.
void skip_empty_lines(ConnectionInput& input) {
  std::string_view pending = input.pending();
  std::size_t skipped = 0;
  while (pending.substr(skipped, 2) == "\r\n") skipped += 2;
  input.consume(skipped);
}

// A head is due `limit` after its first byte (or sooner, when the stream's deadline says so).
std::expected<void, HeadFailure> read_head(ConnectionInput& input, RequestParser& parser, milliseconds limit) {
  bool due_set = false;
  for (;;) {
    if (!due_set && !input.pending().empty()) {
      const auto due = Stream::Clock::now() + limit;
      const auto earlier = input.stream().read_deadline();
      if (!earlier || due < *earlier) input.stream().set_read_deadline(due);
      due_set = true;
    }
    if (!parser.got_some()) skip_empty_lines(input);
    std::string_view pending = input.pending();
    bool lone_cr = !parser.got_some() && pending == "\r";  // perhaps the start of one more empty line
    if (!pending.empty() && !lone_cr) {
      boost::beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      } catch (const std::exception& e) {  // Beast's length checks throw
        return std::unexpected(Malformed{e.what()});
      }
      input.consume(used);
      if (!ec && parser.is_header_done()) return {};
      if (ec && ec != boost::beast::http::error::need_more)
        return std::unexpected(Malformed{parser.refusal().empty() ? ec.message() : parser.refusal()});
    }
    if (input.pending().size() > head_size_limit) return std::unexpected(Malformed{"request head too large"});
    auto got = input.fill();
    if (!got) return std::unexpected(ReadFailed{got.error()});
    if (*got == 0) return std::unexpected(PeerClosed{});
  }
}

bool expects_continue(const RequestHead& head) {
  if (head.version < 11) return false;
  const Header* expect = find_header(head.headers, "expect");
  return expect && iequals(expect->value, "100-continue");
}

// What the handler left of the body is read and thrown away, but only a little: a client that
// sends more gets its receiving side shut, so that nothing it sent can pass for a next request.
// True when the connection may carry another request.
bool drain(FramedBody& body, const Socket& socket) {
  std::array<char, drain_limit> sink;
  std::size_t total = 0;
  bool failed = false;
  while (total < drain_limit) {
    auto got = body.read(std::span<char>(sink.data(), drain_limit - total));
    if (!got) {
      failed = true;
      break;
    }
    if (*got == 0) break;
    total += *got;
  }
  if (!failed && total < drain_limit) {
    VDISKD_CONNECTION_DEBUG("flushed " + std::to_string(total) + " unread bytes");
    return true;
  }
  VDISKD_LOG(Severity::warning, Kind::indented, Origin::service, "Data left unread. Force closing network stream.");
  if (auto shut = socket.shutdown(ShutdownDirection::receive); !shut)
    VDISKD_LOG(Severity::error, Kind::indented, Origin::service, "Failed to close network stream: " + shut.error().text);
  return false;
}

// What escapes a request still gets an answer: the 500 page, and the connection closes after it
// since nothing is known of the state the request left behind.
Response internal_error(const std::string& what) {
  VDISKD_LOG(Severity::error, Kind::indented, Origin::service, "Request aborted by " + what);
  Response response = error_response(HttpStatus{500});
  response.headers.push_back({"Server", std::string(product_word)});
  return response;
}

class Session {
 public:
  Session(Stream& stream, const ConnectionOptions& options, const RequestHandler& handler, const std::string& peer,
          std::string_view preloaded, std::optional<Stream::Clock::time_point> body_began)
      : stream_(&stream), input_(stream), options_(&options), handler_(&handler), peer_(&peer), body_began_(body_began) {
    input_.preload(preloaded);
  }

  void run() {
    while (serve_one()) {
    }
  }

 private:
  bool set_limit(std::optional<milliseconds> limit, std::string_view purpose) {
    if (limit_known_ && limit == limit_) return true;
    if (auto set = stream_->socket().set_read_timeout(limit); !set) {
      VDISKD_CONNECTION_INFO("set_read_timeout " + std::string(purpose) + " " + set.error().text);
      return false;
    }
    limit_ = limit;
    limit_known_ = true;
    return true;
  }

  // A deadline that was applied leaves the socket's read time limit unknown.
  void end_deadline() {
    stream_->set_read_deadline(std::nullopt);
    if (stream_->take_read_limit_changed()) limit_known_ = false;
  }

  // One request and its response; true when another request may follow.
  bool serve_one() {
    RequestHead head;
    RequestParser parser(head);
    auto got = read_head(input_, parser, options_->limits.head);
    // The head's deadline is over; the body has one of its own, an idle wait the keep-alive time.
    end_deadline();
    if (!got) {
      log_failure(got.error());
      return false;
    }
    if (expects_continue(head)) {
      stream_->start_answer();
      if (auto sent = stream_->write(continue_line); !sent) {
        VDISKD_CONNECTION_INFO("error writing 100-continue: " + sent.error().text);
        return false;
      }
    }
    bool keep = options_->keep_alive.has_value() && keeps_alive(head.version, head.headers);

    FramedBody body(parser, input_, BodyRate{options_->limits.body, options_->limits.body_rate},
                    std::exchange(body_began_, std::nullopt).value_or(Stream::Clock::now()));
    Response response;
    try {
      response = handler_->handle(head, body);
    } catch (const std::exception& e) {
      response = internal_error("an internal error: " + std::string(e.what()));
      keep = false;
    } catch (...) {
      response = internal_error("an unknown internal error");
      keep = false;
    }
    bool drained = body.finished() || drain(body, stream_->socket());
    end_deadline();

    ResponseFrame frame{head.version, head.method == "HEAD", !keep || !drained};
    stream_->start_answer();
    bool written = write_response(*stream_, response, frame);
    bool stays = keep && drained && written && keeps_alive(head.version, response.headers);
    VDISKD_CONNECTION_DEBUG(std::string("keep_alive = ") + (stays ? "true" : "false") + " for " + *peer_);
    if (!stays) return false;
    return set_limit(milliseconds(std::uint64_t{*options_->keep_alive} * 1000), "keep_alive");
  }

  Stream* stream_;
  ConnectionInput input_;
  const ConnectionOptions* options_;
  const RequestHandler* handler_;
  const std::string* peer_;
  std::optional<Stream::Clock::time_point> body_began_;  // of the first body, when the intake saw it begin
  std::optional<milliseconds> limit_;  // the socket's read time limit, when known
  bool limit_known_ = false;           // a deadline leaves it unknown
};

// The socket's send time limit and the stream's pace: the least an answer must move.
bool pace_sends(const Socket& socket, Stream& stream, const TimeLimits& limits) {
  const std::uint64_t least = limits.send_rate * static_cast<std::uint64_t>(limits.send_window.count()) / 1000;
  SendPace pace(limits.send_window, least);
  if (auto set = socket.set_send_timeout(pace.send_time_limit()); !set) {
    VDISKD_CONNECTION_INFO("set_send_timeout " + set.error().text);
    return false;
  }
  stream.set_send_pace(pace);
  return true;
}

// From the first head to the end of the connection, on the worker.
void run_session(Stream& stream, const ConnectionOptions& options, const RequestHandler& handler,
                 const std::string& peer, std::string_view preloaded,
                 std::optional<Stream::Clock::time_point> body_began = std::nullopt) {
  try {
    Session(stream, options, handler, peer, preloaded, body_began).run();
  } catch (const std::exception& e) {
    VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
               std::string("Connection to ") + peer + " aborted by an internal error: " + e.what());
  } catch (...) {
    VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
               "Connection to " + peer + " aborted by an unknown internal error");
  }

  VDISKD_CONNECTION_DEBUG("keep_alive loop ending for " + peer);
  if (auto closed = stream.close(); !closed) VDISKD_CONNECTION_INFO("failed to close stream: " + closed.error().text);
}

}  // namespace

void log_incoming() { VDISKD_CONNECTION_DEBUG("Incoming stream"); }

void log_peer_error(const SocketError& error) { VDISKD_CONNECTION_INFO("Peer Name error: " + error.text); }

void log_tls_failure(const std::string& error, const std::string& peer) {
  VDISKD_LOG(Severity::debug, Kind::plain, Origin::tls, "TLS " + error + " for " + peer);
}

void log_ended_before_head(const std::string& peer, const std::optional<SocketError>& error) {
  if (!error || error->kind == SocketError::Kind::reset)
    VDISKD_LOG(Severity::trace, Kind::plain, Origin::connection, "tcp closed, cancelling keep-alive loop");
  else
    VDISKD_CONNECTION_DEBUG("ioerror in keepalive loop = " + error->text);
  VDISKD_CONNECTION_DEBUG("keep_alive loop ending for " + peer);
}

void handle_connection(const Socket& socket, const ConnectionOptions& options, const RequestHandler& handler) {
  const auto first_head_due = Stream::Clock::now() + options.limits.head;
  log_incoming();
  auto peer = socket.peer_address();
  if (!peer) {
    log_peer_error(peer.error());
    return;
  }
  socket.set_no_delay();
  // The handshake's own writes are bounded too.
  if (auto set = socket.set_send_timeout(options.limits.send_window); !set) {
    VDISKD_CONNECTION_INFO("set_send_timeout " + set.error().text);
    return;
  }

  std::unique_ptr<Stream> stream;
  if (options.tls) {
    auto secured = tls_accept(*options.tls, socket, first_head_due);
    if (!secured) {
      log_tls_failure(secured.error(), *peer);
      return;
    }
    stream = std::move(*secured);
  } else {
    stream = std::make_unique<PlainStream>(socket);
    stream->set_read_deadline(first_head_due);
  }
  if (!pace_sends(socket, *stream, options.limits)) return;
  run_session(*stream, options, handler, *peer, {});
}

void handle_connection(Arrival& arrival, const ConnectionOptions& options, const RequestHandler& handler) {
  const Socket& socket = *arrival.socket;
  socket.set_no_delay();
  if (!arrival.stream) arrival.stream = std::make_unique<PlainStream>(socket);
  arrival.stream->set_read_deadline(arrival.accepted + options.limits.head);
  if (!pace_sends(socket, *arrival.stream, options.limits)) return;
  run_session(*arrival.stream, options, handler, arrival.peer, arrival.bytes, arrival.body_began);
}

}  // namespace vdiskd::web
