#include "web/connection.h"

#include "web/error_pages.h"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "log/logger.h"
#include "web/connection_input.h"
#include "web/http.h"
#include "web/response_writer.h"
#include "web/stream.h"

namespace vdiskd::web {

namespace {

using log::Kind;
using log::Origin;
using log::Severity;
using std::chrono::milliseconds;

constexpr std::size_t drain_limit = 1024;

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

// A head is due `limit` after its first byte, and by the stream's deadline when that is sooner.
std::expected<void, HeadFailure> read_head(ConnectionInput& input, RequestParser& parser, milliseconds limit) {
  bool due_set = false;
  for (;;) {
    if (!due_set && !input.pending().empty()) {
      const auto due = clock_now() + limit;
      const auto earlier = input.stream().read_deadline();
      if (!earlier || due < *earlier) input.stream().set_read_deadline(due);
      due_set = true;
    }
    auto parsed = parse_head(input, parser);
    if (!parsed) return std::unexpected(Malformed{std::move(parsed.error())});
    if (*parsed) return {};
    auto got = input.fill();
    if (!got) return std::unexpected(ReadFailed{got.error()});
    if (*got == 0) return std::unexpected(PeerClosed{});
  }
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
  Session(ConnectionInput& input, std::unique_ptr<RequestReading> first, const ConnectionOptions& options,
          const RequestHandler& handler, const std::string& peer, std::optional<Stream::Clock::time_point> body_began)
      : stream_(&input.stream()),
        input_(&input),
        first_(std::move(first)),
        options_(&options),
        handler_(&handler),
        peer_(&peer),
        body_began_(body_began) {}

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

  // The request the intake read the head of, or the next one off the connection.
  std::expected<std::unique_ptr<RequestReading>, HeadFailure> next_request() {
    std::unique_ptr<RequestReading> reading = std::move(first_);
    if (reading && reading->parser.is_header_done()) return reading;
    if (!reading) reading = std::make_unique<RequestReading>();
    if (auto got = read_head(*input_, reading->parser, options_->limits.head); !got)
      return std::unexpected(std::move(got.error()));
    return reading;
  }

  // One request and its response; true when another request may follow.
  bool serve_one() {
    auto next = next_request();
    // The head's deadline is over; the body has one of its own, an idle wait the keep-alive time.
    end_deadline();
    if (!next) {
      log_failure(next.error());
      return false;
    }
    RequestReading& reading = **next;
    RequestHead& head = reading.head;
    if (expects_continue(head) && !reading.continue_sent) {
      stream_->start_answer();
      if (auto sent = stream_->write(continue_line); !sent) {
        VDISKD_CONNECTION_INFO("error writing 100-continue: " + sent.error().text);
        return false;
      }
    }
    bool keep = options_->keep_alive.has_value() && keeps_alive(head.version, head.headers);

    FramedBody body(reading, *input_, BodyRate{options_->limits.body, options_->limits.body_rate},
                    std::exchange(body_began_, std::nullopt).value_or(clock_now()));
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
    const milliseconds keep_alive = *options_->keep_alive;
    if (!set_limit(keep_alive, "keep_alive")) return false;
    // The next head as a whole is due within the keep-alive time of this answer, not only its first
    // byte: a client that trickles it gives its worker up as soon as an idle one does.
    stream_->set_read_deadline(clock_now() + keep_alive);
    return true;
  }

  Stream* stream_;
  ConnectionInput* input_;
  std::unique_ptr<RequestReading> first_;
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
void run_session(Arrival& arrival, const ConnectionOptions& options, const RequestHandler& handler) {
  const std::string& peer = arrival.peer;
  try {
    Session(*arrival.input, std::move(arrival.first), options, handler, peer, arrival.body_began).run();
  } catch (const std::exception& e) {
    VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
               std::string("Connection to ") + peer + " aborted by an internal error: " + e.what());
  } catch (...) {
    VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
               "Connection to " + peer + " aborted by an unknown internal error");
  }

  VDISKD_CONNECTION_DEBUG("keep_alive loop ending for " + peer);
  if (auto closed = arrival.stream->close(); !closed) VDISKD_CONNECTION_INFO("failed to close stream: " + closed.error().text);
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

void log_malformed_head(const std::string& peer, const std::string& reason) {
  log_failure(Malformed{reason});
  VDISKD_CONNECTION_DEBUG("keep_alive loop ending for " + peer);
}

void log_continue_failure(const std::string& peer, const SocketError& error) {
  VDISKD_CONNECTION_INFO("error writing 100-continue: " + error.text);
  VDISKD_CONNECTION_DEBUG("keep_alive loop ending for " + peer);
}

void handle_connection(Arrival& arrival, const ConnectionOptions& options, const RequestHandler& handler) {
  const Socket& socket = *arrival.socket;
  socket.set_no_delay();
  arrival.stream->set_read_deadline(arrival.accepted + options.limits.head);
  if (!pace_sends(socket, *arrival.stream, options.limits)) return;
  run_session(arrival, options, handler);
}

}  // namespace vdiskd::web
