#include "web/worker_pool.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "log/logger.h"
#include "web/http.h"
#include "web/request.h"
#include "web/request_parser.h"
#include "web/tls_stream.h"

namespace vdiskd::web {

namespace {
using log::Kind;
using log::Origin;
using log::Severity;
}  // namespace

WorkerPool::WorkerPool(const Socket& listener, ConnectionOptions options, const RequestHandler& handler,
                       std::size_t workers, std::size_t waiting)
    : options_(options),
      handler_(&handler),
      threads_(workers),
      serving_(workers),
      intake_(listener, options_.tls, options_.limits, waiting, [this](Arrival a) { deliver(std::move(a)); },
              [this] { return queued(); }) {
  std::lock_guard lock(mutex_);
  for (std::size_t slot = 0; slot < workers; ++slot) start(slot);
  intake_thread_ = std::thread([this] { intake_.run(intake_stopping_); });
}

WorkerPool::~WorkerPool() {
  stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  if (intake_thread_.joinable()) intake_thread_.join();
}

void WorkerPool::start(std::size_t slot) {
  threads_[slot] = std::thread([this, slot] { work(slot); });
}

void WorkerPool::deliver(Arrival arrival) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  arrivals_.push_back(std::move(arrival));
  arrived_.notify_one();
}

std::size_t WorkerPool::queued() {
  std::lock_guard lock(mutex_);
  return arrivals_.size();
}

void WorkerPool::work(std::size_t slot) {
  try {
    for (;;) {
      Arrival arrival;
      {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [this] { return stopping_ || !arrivals_.empty(); });
        if (stopping_) break;
        arrival = std::move(arrivals_.front());
        arrivals_.pop_front();
        serving_[slot] = arrival.socket.get();
      }
      try {
        handle_connection(arrival, options_, *handler_);
      } catch (const std::exception& e) {
        VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
                   std::string("A connection ended by an internal error: ") + e.what());
      } catch (...) {
        VDISKD_LOG(Severity::error, Kind::plain, Origin::service, "A connection ended by an unknown internal error");
      }
      std::lock_guard lock(mutex_);
      serving_[slot] = nullptr;  // before the socket closes, so stop() never touches a reused handle
    }
  } catch (...) {
    // The worker is lost, not the service: the supervisor starts another in its slot.
  }
  std::lock_guard lock(mutex_);
  serving_[slot] = nullptr;
  ended_.push_back(slot);
  changed_.notify_all();
}

void WorkerPool::supervise() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !ended_.empty(); });
    if (stopping_) return;
    for (std::size_t slot : ended_) {
      if (threads_[slot].joinable()) threads_[slot].join();
      start(slot);
    }
    ended_.clear();
  }
}

void WorkerPool::stop() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  intake_stopping_.store(true);
  for (const Socket* s : serving_)
    if (s) (void)s->shutdown(ShutdownDirection::both);
  arrivals_.clear();
  changed_.notify_all();
  arrived_.notify_all();
}

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t listener_key = 0;
constexpr std::size_t read_size = 16 * 1024;
constexpr std::size_t accepts_per_round = 64;
constexpr auto longest_wait = 100ms;  // how soon a stop is seen

// The body bytes that the pipeline looks at, and drains, before any handler can refuse a
// request, and one more: a refused request is answered without waiting on its client.
constexpr std::uint64_t body_wanted = 512 + 1024 + 1;

// The head as far as it has come, parsed as the worker will parse it, so that the intake hands
// on exactly when the worker's own reading would end: a whole head, or one that can never be.
struct HeadProbe {
  RequestHead head;
  RequestParser parser{head};
  std::size_t used = 0;  // bytes of the connection's input behind the parser
  std::uint64_t body_seen = 0;

  // After the head: whether the body should be waited for here (not when the client waits for
  // "100 Continue", which the worker sends).
  bool body_follows() const {
    if (parser.is_done()) return false;
    const Header* expect = find_header(head.headers, "expect");
    return !(head.version >= 11 && expect && iequals(expect->value, "100-continue"));
  }

  // True once the body has ended, its first bytes are here, or it cannot be parsed.
  bool body_decided(std::string_view bytes) {
    char scratch[4096];
    while (!parser.is_done() && body_seen < body_wanted) {
      std::string_view pending = bytes.substr(used);
      if (pending.empty()) return false;
      parser.offer(std::span<char>(scratch, sizeof scratch));
      boost::beast::error_code ec;
      std::size_t put = 0;
      try {
        put = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      } catch (const std::exception&) {
        return true;
      }
      used += put;
      body_seen += parser.body_taken();
      if (ec == boost::beast::http::error::need_more) return false;
      if (ec) return true;
      if (put == 0 && parser.body_taken() == 0) return false;
    }
    return true;
  }

  // True once the worker has all it needs to answer or refuse the head.
  bool decided(std::string_view bytes) {
    if (!parser.got_some())
      while (bytes.substr(used, 2) == "\r\n") used += 2;
    std::string_view pending = bytes.substr(used);
    if (pending.empty() || (!parser.got_some() && pending == "\r")) return false;
    boost::beast::error_code ec;
    try {
      used += parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    } catch (const std::exception&) {
      return true;
    }
    if (parser.is_header_done()) return true;
    if (ec && ec != boost::beast::http::error::need_more) return true;
    return bytes.size() - used > head_size_limit;
  }
};

}  // namespace

struct Intake::Waiting {
  std::unique_ptr<Socket> socket;
  std::unique_ptr<TlsSession> tls;
  bool handshaken = false;
  std::string peer;
  Clock::time_point accepted;
  std::string bytes;
  HeadProbe probe;
  std::optional<Clock::time_point> body_began;  // the head is in; the body's first bytes are awaited
};

Intake::Intake(const Socket& listener, const TlsServer* tls, const TimeLimits& limits, std::size_t capacity,
               std::function<void(Arrival)> deliver, std::function<std::size_t()> queued)
    : listener_(&listener),
      tls_(tls),
      limits_(limits),
      capacity_(std::max<std::size_t>(capacity, 1)),
      deliver_(std::move(deliver)),
      queued_(std::move(queued)) {}

Intake::~Intake() = default;

void Intake::run(const std::atomic<bool>& stopping) {
  (void)listener_->set_non_blocking(true);
  std::vector<Readiness::Event> events;
  while (!stopping.load()) {
    try {
      // Full of connections no worker has taken: the rest wait in the listen backlog.
      const bool room = waiting_.size() + queued_() < capacity_ || !waiting_.empty();
      if (room != accepting_) {
        readiness_.watch(listener_->native(), listener_key, room ? Readiness::readable : 0u);
        accepting_ = room;
      }
      auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(longest_wait);
      auto wake_by = [&](Clock::time_point at) {
        auto due = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()) + 1ms;
        limit = std::clamp(due, 0ms, limit);
      };
      if (!waiting_.empty()) wake_by(waiting_.begin()->second->accepted + limits_.head);
      if (!bodies_.empty()) wake_by(bodies_.front().first);
      readiness_.wait(limit, events);
      for (const Readiness::Event& e : events) {
        if (e.key == listener_key) accept_some();
        else advance(e.key, e.ready);
      }
      expire(Clock::now());
    } catch (const std::exception& e) {
      VDISKD_LOG(log::Severity::error, log::Kind::plain, log::Origin::service,
                 std::string("The intake met an internal error: ") + e.what());
    }
  }
  for (auto& [key, w] : waiting_) readiness_.forget(w->socket->native());
  waiting_.clear();
  bodies_.clear();
  readiness_.forget(listener_->native());
}

void Intake::accept_some() {
  for (std::size_t i = 0; i < accepts_per_round; ++i) {
    auto accepted = listener_->accept();
    if (!accepted) {
      if (accepted.error().kind == SocketError::Kind::timeout) return;  // none is waiting
      VDISKD_LOG(log::Severity::info, log::Kind::plain, log::Origin::connection,
                 "Connection failed: " + accepted.error().text);
      // Out of descriptors or memory, accept fails at once again: give the system a moment.
      std::this_thread::sleep_for(10ms);
      return;
    }
    auto w = std::make_unique<Waiting>();
    w->socket = std::make_unique<Socket>(std::move(*accepted));
    w->accepted = Clock::now();
    log_incoming();
    auto peer = w->socket->peer_address();
    if (!peer) {
      log_peer_error(peer.error());
      continue;
    }
    w->peer = std::move(*peer);
    if (auto set = w->socket->set_non_blocking(true); !set) {
      log_ended_before_head(w->peer, set.error());
      continue;
    }
    if (tls_) {
      auto session = tls_session(*tls_, *w->socket);
      if (!session) {
        log_tls_failure(session.error(), w->peer);
        continue;
      }
      w->tls = std::move(*session);
    }
    // The oldest waiting connection makes room for the newest.
    if (waiting_.size() + queued_() >= capacity_ && !waiting_.empty())
      drop(waiting_.begin()->first, SocketError{SocketError::Kind::other, "too many connections wait for their first head"});
    const std::uint64_t key = next_key_++;
    readiness_.watch(w->socket->native(), key, Readiness::readable);
    waiting_.emplace(key, std::move(w));
  }
}

void Intake::advance(std::uint64_t key, unsigned ready) {
  auto found = waiting_.find(key);
  if (found == waiting_.end() || ready == 0) return;
  Waiting& w = *found->second;
  if (w.tls && !w.handshaken) {
    auto step = w.tls->handshake_step();
    if (!step) {
      log_tls_failure(step.error(), w.peer);
      readiness_.forget(w.socket->native());
      waiting_.erase(found);
      return;
    }
    if (*step != TlsSession::Wait::none) {
      readiness_.watch(w.socket->native(), key,
                       *step == TlsSession::Wait::writable ? Readiness::writable : Readiness::readable);
      return;
    }
    w.handshaken = true;
  }
  read_head(key, w);
}

void Intake::read_head(std::uint64_t key, Waiting& w) {
  for (;;) {
    const std::size_t before = w.bytes.size();
    w.bytes.resize(before + read_size);
    std::span<char> into(w.bytes.data() + before, read_size);
    auto got = w.tls ? w.tls->read(into) : w.socket->receive(into);
    w.bytes.resize(before + (got ? *got : 0));
    if (!got) {
      if (got.error().kind != SocketError::Kind::timeout) return drop(key, got.error());
      // Nothing more for now: wait for what the session wants.
      const bool write = w.tls && w.tls->waits_for() == TlsSession::Wait::writable;
      readiness_.watch(w.socket->native(), key, write ? Readiness::writable : Readiness::readable);
      return;
    }
    if (*got == 0) {
      // The body cut short is the worker's to find, as a head already in is.
      if (w.body_began) return hand_over(key, w);
      return drop(key, std::nullopt);
    }
    if (!w.body_began) {
      if (!w.probe.decided(w.bytes)) continue;
      if (!w.probe.parser.is_header_done() || !w.probe.body_follows()) return hand_over(key, w);
      w.body_began = Clock::now();
      bodies_.emplace_back(*w.body_began + limits_.body, key);
    }
    if (w.probe.body_decided(w.bytes)) return hand_over(key, w);
  }
}

void Intake::hand_over(std::uint64_t key, Waiting& w) {
  readiness_.forget(w.socket->native());
  if (auto set = w.socket->set_non_blocking(false); !set) return drop(key, set.error());
  Arrival arrival{std::move(w.socket), std::move(w.tls), std::move(w.peer), std::move(w.bytes), w.accepted, w.body_began};
  waiting_.erase(key);
  deliver_(std::move(arrival));
}

void Intake::drop(std::uint64_t key, const std::optional<SocketError>& why) {
  auto found = waiting_.find(key);
  if (found == waiting_.end()) return;
  Waiting& w = *found->second;
  readiness_.forget(w.socket->native());
  if (w.tls && !w.handshaken)
    log_tls_failure("handshake failed: " + (why ? why->text : std::string("connection reset by peer")), w.peer);
  else
    log_ended_before_head(w.peer, why);
  (void)w.socket->shutdown(ShutdownDirection::both);
  waiting_.erase(found);
}

void Intake::expire(Clock::time_point now) {
  // A late body is the worker's to answer, at once since its deadline has passed.
  while (!bodies_.empty() && bodies_.front().first <= now) {
    auto found = waiting_.find(bodies_.front().second);
    bodies_.pop_front();
    if (found != waiting_.end()) hand_over(found->first, *found->second);
  }
  // All heads wait the same time, so the oldest are due first; a head that is in is not late.
  for (auto it = waiting_.begin(); it != waiting_.end() && it->second->accepted + limits_.head <= now;) {
    const std::uint64_t key = it->first;
    ++it;
    if (!waiting_.at(key)->body_began) drop(key, SocketError{SocketError::Kind::timeout, "timed out"});
  }
}

}  // namespace vdiskd::web
