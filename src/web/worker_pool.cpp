#include "web/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "log/logger.h"
#include "web/host_memory.h"
#include "web/tls_stream.h"

namespace vdiskd::web {

namespace {
using log::Kind;
using log::Origin;
using log::Severity;

// Intakes under TLS, half the processors (at least 2, at most 8): a handshake costs a
// millisecond or two of one thread, and the workers need the rest.
std::size_t handshake_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}
}  // namespace

WorkerPool::WorkerPool(const Socket& listener, ConnectionOptions options, const RequestHandler& handler,
                       std::size_t workers, IntakeBounds bounds)
    : options_(options),
      handler_(&handler),
      threads_(workers),
      serving_(workers) {
  // Each intake holds its share of the bounds, and counts its share of what waits for a worker.
  const std::size_t intakes = options_.tls ? handshake_threads() : 1;
  const IntakeBounds share{std::max<std::size_t>(bounds.connections / intakes, 1), bounds.bytes / intakes};
  for (std::size_t i = 0; i < intakes; ++i)
    intakes_.push_back(std::make_unique<Intake>(
        listener, options_.tls, options_.limits, share, [this](Arrival a) { deliver(std::move(a)); },
        [this, intakes] {
          Intake::Queued all = queued();
          return Intake::Queued{all.connections / intakes, all.bytes / intakes};
        }));
  std::lock_guard lock(mutex_);
  for (std::size_t slot = 0; slot < workers; ++slot) start(slot);
  for (auto& intake : intakes_) intake_threads_.emplace_back([this, &intake] { intake->run(intake_stopping_); });
}

WorkerPool::~WorkerPool() {
  stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  for (std::thread& t : intake_threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::start(std::size_t slot) {
  threads_[slot] = std::thread([this, slot] { work(slot); });
}

void WorkerPool::deliver(Arrival arrival) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  arrivals_held_ += arrival.held;
  arrivals_.push_back(std::move(arrival));
  arrived_.notify_one();
}

Intake::Queued WorkerPool::queued() {
  std::lock_guard lock(mutex_);
  return {arrivals_.size(), arrivals_held_};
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
        arrivals_held_ -= arrival.held;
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
  arrivals_held_ = 0;
  changed_.notify_all();
  arrived_.notify_all();
}

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t listener_key = 0;
constexpr std::size_t accepts_per_round = 64;
// A round of the loop looks at the listener again after this many connections, and reads a plain
// connection at most this often before it comes to the others: however many fast senders the
// intake holds, a new client is accepted and read without waiting for them all. (A TLS session
// may hold decrypted bytes the socket no longer shows, so it reads until it would wait.)
constexpr std::size_t events_between_accepts = 128;
constexpr std::size_t plain_reads_per_turn = 2;
constexpr auto longest_wait = 100ms;  // how soon a stop is seen

// The body bytes that the pipeline looks at, and drains, before any handler can refuse a
// request, and one more: a refused request is answered without waiting on its client.
constexpr std::size_t body_wanted = 512 + 1024 + 1;

// What a waiting connection costs besides its buffers, and a TLS session's own buffers.
constexpr std::size_t connection_overhead = 2 * 1024;
constexpr std::size_t tls_overhead = 40 * 1024;

// Freed memory goes back to the system once what the intake holds has fallen this far below its
// peak since it last did (a trim walks the heaps: not after every connection).
constexpr std::size_t trim_after = 8 * 1024 * 1024;

}  // namespace

struct Intake::Waiting {
  std::unique_ptr<Socket> socket;
  std::unique_ptr<Stream> stream;
  TlsSession* tls = nullptr;  // the stream, under TLS
  bool handshaken = false;
  std::string peer;
  Clock::time_point accepted;
  std::unique_ptr<ConnectionInput> input;
  std::unique_ptr<RequestReading> reading = std::make_unique<RequestReading>();
  std::optional<Clock::time_point> body_began;  // the head is in; the body's first bytes are awaited
  std::size_t held = 0;                         // counted in held_

  std::size_t memory() const {
    return connection_overhead + (tls ? tls_overhead : 0) + input->held() + reading->body_ahead.capacity();
  }
};

Intake::Intake(const Socket& listener, const TlsServer* tls, const TimeLimits& limits, IntakeBounds bounds,
               std::function<void(Arrival)> deliver, std::function<Queued()> queued)
    : listener_(&listener),
      tls_(tls),
      limits_(limits),
      bounds_{std::max<std::size_t>(bounds.connections, 1), bounds.bytes},
      deliver_(std::move(deliver)),
      queued_(std::move(queued)) {}

Intake::~Intake() = default;

void Intake::run(const std::atomic<bool>& stopping) {
  (void)listener_->set_non_blocking(true);
  std::vector<Readiness::Event> events;
  while (!stopping.load()) {
    try {
      // Full of connections no worker has taken: the rest wait in the listen backlog.
      const bool room = waiting_.size() + queued_().connections < bounds_.connections || !waiting_.empty();
      if (room != accepting_) {
        readiness_.watch(listener_->native(), listener_key, room ? Readiness::readable : 0u);
        accepting_ = room;
      }
      auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(longest_wait);
      auto wake_by = [&](Clock::time_point at) {
        auto due = std::chrono::duration_cast<std::chrono::milliseconds>(at - clock_now()) + 1ms;
        limit = std::clamp(due, 0ms, limit);
      };
      if (!waiting_.empty()) wake_by(waiting_.begin()->second->accepted + limits_.head);
      if (!bodies_.empty()) wake_by(bodies_.front().first);
      readiness_.wait(limit, events);
      std::size_t since_accept = 0;
      for (const Readiness::Event& e : events) {
        if (e.key == listener_key) {
          accept_some();
          since_accept = 0;
          continue;
        }
        advance(e.key, e.ready);
        if (++since_accept == events_between_accepts && accepting_) {
          accept_some();
          since_accept = 0;
        }
      }
      expire(clock_now());
      give_back_memory();
    } catch (const std::exception& e) {
      VDISKD_LOG(log::Severity::error, log::Kind::plain, log::Origin::service,
                 std::string("The intake met an internal error: ") + e.what());
    }
  }
  for (auto& [key, w] : waiting_) readiness_.forget(w->socket->native());
  waiting_.clear();
  bodies_.clear();
  held_ = 0;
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
    w->accepted = clock_now();
    log_incoming();
    auto peer = w->socket->peer_address();
    if (!peer) {
      log_peer_error(peer.error());
      continue;
    }
    w->peer = std::move(*peer);
    // The handshake's flight and "100 Continue" go out as written, not after the peer's delayed
    // acknowledgement of an earlier piece.
    w->socket->set_no_delay();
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
      w->tls = session->get();
      w->stream = std::move(*session);
    } else {
      w->stream = std::make_unique<PlainStream>(*w->socket);
    }
    w->input = std::make_unique<ConnectionInput>(*w->stream);
    // The oldest waiting connection makes room for the newest.
    if (waiting_.size() + queued_().connections >= bounds_.connections && !waiting_.empty())
      drop(waiting_.begin()->first, SocketError{SocketError::Kind::other, "too many connections wait for their first head"});
    const std::uint64_t key = next_key_++;
    readiness_.watch(w->socket->native(), key, Readiness::readable);
    auto& placed = *waiting_.emplace(key, std::move(w)).first->second;
    count(placed);
  }
  keep_to_bound();
}

void Intake::advance(std::uint64_t key, unsigned ready) {
  auto found = waiting_.find(key);
  if (found == waiting_.end() || ready == 0) return;
  Waiting& w = *found->second;
  if (w.tls && !w.handshaken) {
    auto step = w.tls->handshake_step();
    if (!step) {
      log_tls_failure(step.error(), w.peer);
      forget(key);
      return;
    }
    if (*step != TlsSession::Wait::none) {
      readiness_.watch(w.socket->native(), key,
                       *step == TlsSession::Wait::writable ? Readiness::writable : Readiness::readable);
      return;
    }
    w.handshaken = true;
  }
  read_request(key, w);
  keep_to_bound();
}

void Intake::read_request(std::uint64_t key, Waiting& w) {
  RequestReading& r = *w.reading;
  for (std::size_t reads = 0;; ++reads) {
    if (!w.body_began) {
      auto parsed = parse_head(*w.input, r.parser);
      if (!parsed) {
        log_malformed_head(w.peer, parsed.error());
        (void)w.socket->shutdown(ShutdownDirection::both);
        return forget(key);
      }
      if (*parsed && !begin_body(key, w)) return;
    }
    if (w.body_began && read_body_ahead(w)) return hand_over(key, w);
    // Readable still, if more has come: the next round goes on.
    if (!w.tls && reads == plain_reads_per_turn) return;
    count(w);
    auto got = w.input->fill();
    count(w);
    if (!got) {
      if (got.error().kind != SocketError::Kind::timeout) {
        // The body cut short is the worker's to find, as a head already in is.
        if (w.body_began) return hand_over(key, w);
        return drop(key, got.error());
      }
      // Nothing more for now: wait for what the session wants.
      const bool write = w.tls && w.tls->waits_for() == TlsSession::Wait::writable;
      readiness_.watch(w.socket->native(), key, write ? Readiness::writable : Readiness::readable);
      return;
    }
    if (*got == 0) {
      if (w.body_began) return hand_over(key, w);
      return drop(key, std::nullopt);
    }
  }
}

bool Intake::begin_body(std::uint64_t key, Waiting& w) {
  RequestReading& r = *w.reading;
  if (expects_continue(r.head)) {
    // Before the key is checked: the client waits for it to send what a handler refuses the
    // request by. A socket just accepted has room for these few bytes.
    w.stream->start_answer();
    if (auto sent = w.stream->write(continue_line); !sent) {
      log_continue_failure(w.peer, sent.error());
      (void)w.socket->shutdown(ShutdownDirection::both);
      forget(key);
      return false;
    }
    r.continue_sent = true;
  }
  if (r.parser.is_done()) {
    hand_over(key, w);
    return false;
  }
  w.body_began = clock_now();
  bodies_.emplace_back(*w.body_began + limits_.body, key);
  return true;
}

bool Intake::read_body_ahead(Waiting& w) {
  RequestReading& r = *w.reading;
  if (r.body_ahead.capacity() < body_wanted) r.body_ahead.reserve(body_wanted);
  while (!r.parser.is_done() && r.body_ahead.size() < body_wanted) {
    const std::size_t filled = r.body_ahead.size();
    r.body_ahead.resize(body_wanted);
    auto step = parse_body(*w.input, r.parser, std::span<char>(r.body_ahead.data() + filled, body_wanted - filled));
    r.body_ahead.resize(filled + (step ? step->taken : 0));
    if (!step) {
      r.body_failure = step.error();
      return true;
    }
    if (step->more) return false;
    if (step->taken == 0) break;
  }
  return true;
}

void Intake::hand_over(std::uint64_t key, Waiting& w) {
  readiness_.forget(w.socket->native());
  if (auto set = w.socket->set_non_blocking(false); !set) return drop(key, set.error());
  count(w);
  Arrival arrival{std::move(w.socket), std::move(w.stream), std::move(w.input), std::move(w.reading),
                  std::move(w.peer),   w.accepted,          w.body_began,        w.held};
  held_ -= w.held;
  waiting_.erase(key);
  deliver_(std::move(arrival));
}

void Intake::drop(std::uint64_t key, const std::optional<SocketError>& why) {
  auto found = waiting_.find(key);
  if (found == waiting_.end()) return;
  Waiting& w = *found->second;
  if (w.tls && !w.handshaken)
    log_tls_failure("handshake failed: " + (why ? why->text : std::string("connection reset by peer")), w.peer);
  else
    log_ended_before_head(w.peer, why);
  (void)w.socket->shutdown(ShutdownDirection::both);
  forget(key);
}

void Intake::forget(std::uint64_t key) {
  auto found = waiting_.find(key);
  if (found == waiting_.end()) return;
  readiness_.forget(found->second->socket->native());
  held_ -= found->second->held;
  waiting_.erase(found);
}

void Intake::count(Waiting& w) {
  const std::size_t now = w.memory();
  held_ = held_ - w.held + now;
  w.held = now;
  peak_ = std::max(peak_, held_);
}

void Intake::keep_to_bound() {
  // What no worker has taken yet counts too: those connections hold their buffers as well.
  while (!waiting_.empty() && held_ + queued_().bytes > bounds_.bytes)
    drop(waiting_.begin()->first, SocketError{SocketError::Kind::other, "the connections waiting hold too much memory"});
}

void Intake::give_back_memory() {
  if (peak_ < trim_after || held_ > peak_ / 4) return;
  return_free_memory();
  peak_ = held_;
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
