#include "connection.hpp"
#include "socket_io.hpp"

#include <trelvon/http_server/http1.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/process_heap/process_heap.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/thread_pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trelvon::http_server {
namespace {

const log::Logger logger{"trelvon_http_server"};

// Also bounds the clients the kernel holds back until they send (TCP_DEFER_ACCEPT below): beyond
// it, it hands new ones over as soon as they connect, silent or not (SYN cookies). The kernel
// caps it at net.core.somaxconn.
constexpr int listen_backlog = 4096;
// Bytes read per call.
constexpr std::size_t read_chunk = 16 * 1024;
// HTTP/2 connections that held at least this much together hand the free heap back once they
// hold a quarter of it or less.
constexpr std::size_t h2_release_peak_bytes = std::size_t{1} << 20;
// An HTTP/2 connection that held this much at once hands the free heap back when it ends.
constexpr std::size_t h2_release_connection_bytes = std::size_t{256} << 10;
// Connections taken from the backlog per wake-up: `accept_batch`, or a `backlog_batches`th of
// those waiting when it starts if more. A burst of clients costs one pass over the parked
// connections per batch instead of one per client; a batch that refused a client is followed by
// a rest, so a client (a probe among them) waits in the backlog about `backlog_batches` rests at
// most, however many wait; and the backlog is never taken whole, so it stays a queue: a client
// refused that reopens at once waits behind those that came before it, instead of taking a
// place freed during the rest ahead of them.
constexpr int accept_batch = 64;
constexpr int backlog_batches = 10;
// How long a client heard from keeps its place (after its last answer, or after the first byte
// of a head it is still sending): within it, only a place nobody was heard on is taken for a
// newcomer.
constexpr auto heard_grace = std::chrono::seconds(1);
// A client connected and silent is not accepted until it sends (or this many seconds pass):
// what waits in the backlog has mostly asked something already.
constexpr int defer_accept_seconds = 1;
// Out of descriptors: how long a server whose accept failed for want of one counts as short,
// and by how many connections another server may hold more than it before the descriptors
// that other one frees go to it.
constexpr auto short_hold = std::chrono::seconds(1);
constexpr std::size_t share_slack = 4;

std::string format_addr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
  return fmt::format("{}:{}", text, ntohs(a->sin_port));
}

// The connections waiting in a listener's backlog (0 when unknown).
int backlog_of(int listener) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return static_cast<int>(info.tcpi_unacked);
}

bool preface_so_far(std::string_view buffer) {
  const auto n = std::min(buffer.size(), h2_preface.size());
  return buffer.substr(0, n) == h2_preface.substr(0, n);
}

// `buffer` starts with the HTTP/2 preface: whether the frames behind it hold a whole request
// (a HEADERS or DATA frame that ends its stream). SETTINGS, PING or WINDOW_UPDATE ask nothing,
// nor does a request whose stream has not ended.
bool h2_asks(std::string_view buffer) {
  buffer.remove_prefix(h2_preface.size());
  constexpr std::uint8_t data = 0x0, headers = 0x1, end_stream = 0x1;
  while (buffer.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    if ((byte(3) == headers || byte(3) == data) && (byte(4) & end_stream) != 0) return true;
    if (buffer.size() < 9 + length) return false;
    buffer.remove_prefix(9 + length);
  }
  return false;
}

}  // namespace

std::string OsError::message() const {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::string OsError::debug() const {
  return fmt::format("Os {{ code: {}, message: {:?} }}", code, std::string(std::strerror(code)));
}

std::string ServeError::message() const {
  return "accepting http connections: " + source.message();
}
std::vector<std::string> ServeError::causes() const {
  return {source.message()};
}
std::string ServeError::debug() const {
  return fmt::format("Accept({})", source.debug());
}

tl::expected<Listener, OsError> Listener::bind(const std::string& ip, std::uint16_t port,
                                               bool ipv6) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1)
      return tl::unexpected(OsError{EINVAL});
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return tl::unexpected(OsError{EINVAL});
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(OsError{errno});
  // SO_REUSEADDR lets a restarted node bind over its old connections in TIME_WAIT; on Linux it
  // never lets two sockets listen on one port. SO_REUSEPORT, which would, is left off.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, listen_backlog) != 0) {
    const int e = errno;
    ::close(fd);
    return tl::unexpected(OsError{e});
  }
  return Listener(fd);
}

Listener::Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() {
  return std::exchange(fd_, -1);
}

tl::expected<std::string, OsError> Listener::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return tl::unexpected(OsError{errno});
  }
  return format_addr(ss);
}

std::size_t descriptors_needed(const Limits& limits) {
  return limits.max_connections + limits.reserved_connections + 2;
}

void Server::State::set_busy(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = connections.find(id);
  if (it != connections.end()) it->second.busy = true;
}

bool Server::State::h2_waits(std::uint64_t id, detail::Clock::time_point answered,
                             std::optional<detail::Clock::time_point> head_began,
                             detail::Clock::time_point head_heard) {
  std::lock_guard lock(mu);
  auto it = connections.find(id);
  if (it != connections.end()) {
    auto& e = it->second;
    e.busy = false;
    e.idle_since = std::max(e.idle_since, answered);
    e.head_began = head_began;
    e.head_heard = head_heard;
  }
  return !stopping;
}

bool Server::State::peer_ended(std::uint64_t id) {
  std::lock_guard lock(mu);
  const auto it = connections.find(id);
  return it != connections.end() && it->second.peer_ended;
}

bool Server::State::given_up(std::uint64_t id) {
  std::lock_guard lock(mu);
  const auto it = connections.find(id);
  return it == connections.end() || it->second.evicted;
}

bool Server::State::is_stopping() {
  std::lock_guard lock(mu);
  return stopping;
}

bool Server::State::closes_after(std::uint64_t id, bool more) {
  std::lock_guard lock(mu);
  if (stopping) return true;
  const auto it = connections.find(id);
  return it != connections.end() && it->second.peer_ended && !more;
}

void Server::State::finish(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = connections.find(id);
  if (it == connections.end()) return;
  const bool place = !it->second.reserved && !it->second.evicted;
  ::close(it->second.fd);
  connections.erase(it);
  closed_locked(place);
}

namespace {

// The servers of this process, which share its descriptors: each one serving is registered.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Server::State>> servers;
};

Registry& registry() {
  static Registry r;
  return r;
}

detail::Clock::rep ticks(detail::Clock::time_point t) {
  return t.time_since_epoch().count();
}

// With the registry's lock held: whether `other` is short of descriptors and holds fewer than
// `self` beyond the slack, so that what `self` frees is for it.
bool poorer(const Server::State& self, const Server::State& other, detail::Clock::rep now) {
  return &other != &self && other.short_until.load() > now &&
         other.held.load() + share_slack < self.held.load();
}

// A descriptor `self` freed goes to a server short of them that holds fewer: it is woken (when
// it waits for one) and `self` does not take it. Answers whether there was such a server.
bool hand_freed_descriptor(const Server::State& self) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto now = ticks(detail::Clock::now());
  bool found = false;
  for (const auto& other : r.servers) {
    if (!poorer(self, *other, now)) continue;
    found = true;
    if (other->accept_paused.exchange(false)) other->wake();
  }
  return found;
}

}  // namespace

void Server::State::closed_locked(bool place) {
  held.fetch_sub(1);
  if (connections.empty()) all_closed.notify_all();
  const bool freed = place && resting.load();
  if ((!hand_freed_descriptor(*this) && accept_paused.exchange(false)) || freed) wake();
}

void Server::State::wake() {
  if (wake_fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof(one));
}

void Server::State::h2_account(std::ptrdiff_t delta) {
  const std::size_t held =
      h2_held.fetch_add(static_cast<std::size_t>(delta)) + static_cast<std::size_t>(delta);
  std::size_t peak = h2_peak.load();
  while (held > peak && !h2_peak.compare_exchange_weak(peak, held)) {
  }
}

void Server::State::h2_release_after_burst(std::size_t held_most) {
  std::size_t peak = h2_peak.load();
  const std::size_t held = h2_held.load();
  // One thread hands back per peak.
  const bool after_peak = peak >= h2_release_peak_bytes && held <= peak / 4 &&
                          h2_peak.compare_exchange_strong(peak, held);
  if (after_peak || held_most >= h2_release_connection_bytes) process_heap::release_free();
}

void Server::State::give_back(Returned r) {
  std::lock_guard lock(mu);
  auto it = connections.find(r.id);
  if (it == connections.end()) return;
  if (stopping || it->second.evicted) {
    ::close(it->second.fd);
    connections.erase(it);
    closed_locked(false);
    return;
  }
  it->second.held = false;
  it->second.busy = false;
  it->second.input_seen = false;
  it->second.sent_behind = false;
  it->second.idle_since = detail::Clock::now();
  returned.push_back(std::move(r));
  wake();
}

Server::Server(Listener listener, std::shared_ptr<const http_router::Router> router, Limits limits)
    : listener_(std::move(listener)),
      router_(std::move(router)),
      limits_(limits),
      state_(std::make_shared<State>()) {}

Server::~Server() = default;

namespace {

using detail::Clock;

// A connection parked with the watcher: no request in progress, no thread of its own (or one
// whose request came whole and waits for a thread).
struct Parked {
  int fd = -1;
  std::string buffer;    // what arrived of the next head
  bool started = false;  // a byte of the head arrived
  bool lingering = false;
  std::size_t drained = 0;  // bytes dropped while lingering
  Clock::time_point deadline;
  // When its client was last heard from: bytes of a request, or handed back after its last
  // answer. None while it has sent nothing since it was accepted.
  std::optional<Clock::time_point> heard;
  Clock::time_point head_began;  // the first byte of the head being gathered
  // Bytes were seen waiting in its socket when it was about to be closed as idle: it is not
  // idle until they are read.
  bool unread = false;
  bool reserved = false;  // admitted beyond the limit: answers one probe, refuses anything else
  // Its request came whole (at `whole_since`) while the listener ran as many threads as it
  // has places and reserve: it waits for one of them to end. `h2`: it speaks HTTP/2.
  bool waits_thread = false;
  bool h2 = false;
  bool pipelined = false;  // another whole request behind it
  Clock::time_point whole_since;
};

// Answers on a connection the watcher holds, without waiting: the answer is small and the
// socket's send buffer empty, so it fits; a client that cannot take it loses it.
void send_now(int fd, std::string_view data) {
  [[maybe_unused]] auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A newcomer refused: in HTTP/1.1 a 503 that closes; in HTTP/2 the server's preface (its
// settings) and a GOAWAY that no stream was processed.
constexpr std::string_view refused_http1 =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view refused_h2{
    "\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    "\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07",
    9 + 17};

std::string error_response(int status, std::string_view reason) {
  const auto r = reason.empty() ? http_router::Response::empty(status)
                                : http_router::Response::text(status, std::string(reason));
  return response_head(r, r.body.size(), true) + r.body;
}

// Who needs a place: a newcomer that has sent no whole request yet (nothing, or part of a head),
// a newcomer whose request is whole (HTTP/2: a stream ended behind the preface), or an accept that
// failed for want of a descriptor (the newcomer unknown; a place goes even below the limit).
enum class Claim { unheard, request, descriptor };

// A connection's place in the order in which places are given up (see the header), the first
// first; `kept` is never taken for a newcomer.
enum class Place {
  answered,       // answered and closing
  silent,         // sent nothing since it was accepted
  stalled_head,   // a head not whole, nothing of it heard for `heard_grace`
  idle,           // no request in progress, its last answer `heard_grace` ago or more
  arriving_head,  // a head begun `heard_grace` ago or more, still arriving
  kept,
};

// Where a client stands that is gathering a head (begun at `began`, its last byte at `heard`),
// and since when.
std::pair<Place, Clock::time_point> head_place(Clock::time_point began, Clock::time_point heard,
                                               Clock::time_point now) {
  if (now - began < heard_grace) return {Place::kept, began};
  return {now - heard >= heard_grace ? Place::stalled_head : Place::arriving_head, began};
}

// Where a client stands with no request in progress, answered (or accepted with its claim) at
// `since`.
std::pair<Place, Clock::time_point> idle_place(Clock::time_point since, Clock::time_point now) {
  return {now - since >= heard_grace ? Place::idle : Place::kept, since};
}

// Where a parked connection stands, and since when (the oldest goes first within a place).
std::pair<Place, Clock::time_point> place_of(const Parked& p, const Server::State::Entry& e,
                                             Clock::time_point now) {
  // A request waiting for a thread is a request in progress; an HTTP/2 connection whose
  // frames ask nothing is idle from its accept, as once it has its thread.
  if (p.waits_thread) {
    if (p.h2 && !h2_asks(p.buffer)) return idle_place(e.idle_since, now);
    return {Place::kept, p.whole_since};
  }
  if (p.lingering) return {Place::answered, e.idle_since};
  if (!p.heard) return {Place::silent, e.idle_since};
  if (p.started) return head_place(p.head_began, *p.heard, now);
  return idle_place(*p.heard, now);
}

// What making room for a new connection did.
enum class Room {
  free,     // below the limit
  closed,   // a parked connection was closed (its descriptor is free)
  closing,  // a thread's connection was shut; it closes when its thread sees it
  none,     // every connection is busy and making progress
};

class Watcher {
 public:
  Watcher(Server::State& state, int listener, std::shared_ptr<const http_router::Router> router,
          const Limits& limits, std::shared_ptr<Server::State> shared)
      : state_(state),
        listener_(listener),
        router_(std::move(router)),
        limits_(limits),
        shared_(std::move(shared)),
        pool_({.name = "http conn", .idle_timeout = std::chrono::seconds(30), .max_idle = 16}),
        threads_(limits.max_connections + limits.reserved_connections) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      addr_ = format_addr(ss);
    }
    // Accepting goes on until the backlog is empty, which a blocking listener would wait out.
    const int flags = ::fcntl(listener_, F_GETFL);
    if (flags >= 0) ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK);
    // A client that has sent nothing waits in the kernel, not in the backlog: what is accepted
    // has mostly asked already, so a probe does not queue behind silent clients.
    ::setsockopt(listener_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_accept_seconds,
                 sizeof(defer_accept_seconds));
  }

  tl::expected<void, ServeError> run(const task_kit::CancellationToken& stop);
  void stop_all();
  void join_threads() { pool_.join(); }

 private:
  // What one accept did: whether to go on taking from the backlog.
  enum class Accepted { taken, again, done };
  // `first`: the listener was just seen readable (later in a batch, a lack of descriptors
  // frees one only while a client still waits: at the limit, accepting fails for want of a
  // descriptor before it looks at the backlog).
  Accepted accept_one(tl::expected<void, ServeError>& result, bool& failed, bool first);
  Room make_room(Claim claim);
  // Out of descriptors, between the servers of the process: whether this one holds more than
  // a server short of them (beyond the slack), and so takes up no descriptor it did not free
  // itself; and a server short of them with none of its own to close asks the others.
  bool above_share();
  void ask_for_a_descriptor();
  // Closes one idle connection for a server that asked, when this one holds more than it.
  void give_a_descriptor();
  void pause_accepting();
  // A full reserve gives up a place to a newcomer: for a probe (`probe`) any place not
  // answering one, for anyone else only that of a client answered or silent.
  bool admit_reserved(bool probe);
  // A newcomer was refused for want of a place (its client may reopen at once): the listener
  // rests `accept_backoff` once the batch in hand is taken, so that refusals (and the clients
  // that reopen after them) come at that pace. Meanwhile it takes from the backlog only as
  // many clients as places are free (a connection holding one closed): none is refused, and
  // no place freed waits for the rest to end.
  void rest() { rest_until_ = Clock::now() + limits_.accept_backoff; }
  // With the state's lock held: the places no connection holds (one given up for a newcomer,
  // or in the reserve, holds none).
  std::size_t free_places_locked() const;
  void short_of_descriptors(int error);
  void take_returned();
  // A connection taken in beyond the limit whose request is not a probe: answered 503, and
  // its reserve place may be taken by the next client at once.
  void refuse_reserved(Parked& p, Clock::time_point now);
  // Reads what waits in the socket: into the head's buffer (up to past its bound), or dropped
  // while lingering. `ended`: the client ended its side. False when the connection is to close.
  bool read_waiting(Parked& p, bool& ended);
  void on_readable(std::uint64_t id, Parked& p, Clock::time_point now);
  // Hands a whole head to a thread, answers one too large, or waits for more.
  void examine(std::uint64_t id, Parked& p, Clock::time_point now);
  void on_deadline(std::uint64_t id, Parked& p, Clock::time_point now);
  // A client in a reserve place whose request came whole: it takes a place
  // as a newcomer that asks would (it may have been accepted before its request arrived).
  bool claim_a_place(std::uint64_t id, Parked& p);
  void answer_and_linger(Parked& p, std::string_view response, Clock::time_point now);
  void close_parked(std::uint64_t id);
  // A whole request goes to a thread, or waits for one while the listener runs `threads_`
  // (probes and reserve places first, then in the order they came).
  void hand_to_thread(std::uint64_t id, bool h2);
  // Whether a connection may take a thread now: one of the pool is idle, or it runs fewer
  // than `threads_` (and the system did not refuse one within `accept_backoff`).
  bool thread_free() const;
  void start_thread(std::uint64_t id, bool h2);
  // Hands threads freed since to the requests waiting for them.
  void start_waiting();
  // No thread for a connection (the system refused one): it is answered 503 and closed, and
  // said once per episode, with the count when a thread starts again; meanwhile requests wait
  // for the threads running, and one more is asked for once per `accept_backoff`.
  void refuse_thread(std::uint64_t id, const task_kit::SpawnError& error);

  Server::State& state_;
  int listener_;
  std::string addr_;  // the listener's, for the log
  std::shared_ptr<const http_router::Router> router_;
  Limits limits_;
  std::shared_ptr<Server::State> shared_;
  task_kit::ThreadPool pool_;
  // The most connection threads: as many as the places and the reserve. A connection given up
  // for a newcomer while its handler still runs (waiting for the database, say) keeps its
  // thread counted until the handler returns.
  std::size_t threads_;
  std::deque<std::uint64_t> waiting_first_;  // probes and reserve places waiting for a thread
  std::deque<std::uint64_t> waiting_;        // the other requests waiting for a thread
  // Connections the system refused a thread to since it last started one (none: it does), and
  // when to ask it again.
  std::optional<std::size_t> thread_refusals_;
  Clock::time_point thread_retry_{};
  std::unordered_map<std::uint64_t, Parked> parked_;
  // While out of descriptors: when to try accepting again at the latest.
  std::optional<Clock::time_point> accept_resume_;
  // After a refusal: not accepting before this.
  Clock::time_point rest_until_{};
  // While another server asks for a descriptor this one has none to close for yet: when to
  // look again.
  std::optional<Clock::time_point> give_retry_;
  std::size_t failed_accepts_ = 0;  // since the last line about them
  std::optional<Clock::time_point> shortage_logged_;
};

void Watcher::close_parked(std::uint64_t id) {
  parked_.erase(id);
  state_.finish(id);
}

// With the state's lock held: shuts a connection its thread holds, which ends it once it sees
// that. Its request is abandoned (the token answered is cancelled once the lock is let go): a
// read it still waits for is skipped, its thread freed at once. An HTTP/2 connection with no
// request in progress and no write under way has only its reading side shut: its thread says
// goodbye (a GOAWAY) before it closes.
task_kit::CancellationToken shut_held(Server::State::Entry& e) {
  e.evicted = true;
  const bool idle_h2 = e.h2 && !e.busy && e.progress && e.progress->last.load() == 0;
  ::shutdown(e.fd, idle_h2 ? SHUT_RD : SHUT_RDWR);
  return e.abandoned;
}

// At the limit: closes the first connection in the order of the rule (see the header): parked
// ones at once; an idle HTTP/2 connection through its thread, which its reading side being shut
// makes end; then, for a newcomer that asks, a response that has sent nothing for the longest
// (its write then fails), or one that pipelines requests without reading the answers.
Room Watcher::make_room(Claim claim) {
  std::unique_lock lock(state_.mu);
  if (claim != Claim::descriptor && free_places_locked() > 0) return Room::free;
  // The idle pass looks at memory only: out of descriptors it runs on every failed accept.
  // The one chosen is checked for bytes that arrived since the last wait (the watcher reads
  // only after a burst of accepts, up to `accept_batch`): such a connection is passed over
  // until its bytes are read.
  std::optional<std::uint64_t> victim;
  std::vector<std::uint64_t> passed;  // handed back, not parked yet, with a request arrived
  const auto now = Clock::now();
  // A newcomer that has not asked anything takes only a place nobody was heard on; one not
  // known yet (out of descriptors) not that of a head still arriving.
  const Place last = claim == Claim::unheard      ? Place::silent
                     : claim == Claim::descriptor ? Place::idle
                                                  : Place::arriving_head;
  while (true) {
    victim.reset();
    Place best = Place::kept;
    Clock::time_point oldest;
    for (const auto& [id, e] : state_.connections) {
      if (e.busy || e.evicted || e.reserved) continue;
      if (std::find(passed.begin(), passed.end(), id) != passed.end()) continue;
      // Held with no request in progress (HTTP/2: its requests not whole, or none), or handed
      // back and not parked yet: heard at its last answer.
      auto [place, since] = e.head_began ? head_place(*e.head_began, e.head_heard, now)
                                         : idle_place(e.idle_since, now);
      if (!e.held) {
        const auto parked = parked_.find(id);
        if (parked != parked_.end()) {
          if (parked->second.unread) continue;
          std::tie(place, since) = place_of(parked->second, e, now);
        }
      }
      if (place > last) continue;
      if (!victim || place < best || (place == best && since < oldest)) {
        victim = id;
        best = place;
        oldest = since;
      }
    }
    if (!victim) break;
    const auto& chosen = state_.connections.at(*victim);
    if (chosen.held || detail::unread_bytes(chosen.fd) == 0) break;
    const auto parked = parked_.find(*victim);
    if (parked != parked_.end()) {
      parked->second.unread = true;
    } else {
      passed.push_back(*victim);
    }
  }
  if (claim != Claim::request && !victim) return Room::none;
  if (!victim) {
    Clock::duration longest = limits_.stalled_write;
    for (const auto& [id, e] : state_.connections) {
      if (!e.busy || e.evicted || e.reserved || !e.progress) continue;
      const auto stalled = e.progress->stalled(now);
      if (stalled >= longest) {
        longest = stalled;
        victim = id;
      }
    }
    if (victim) logger.debug("closing the http connection that reads the slowest");
  }
  if (!victim) {
    // A request waiting for a thread with more requests sent behind it, whose client has had
    // no answer yet or which has waited `stalled_write`: the longest waiting first. Its place
    // frees at once, and it holds no thread.
    std::optional<Clock::time_point> oldest;
    for (const auto& [id, p] : parked_) {
      if (!p.waits_thread || !p.pipelined || (oldest && p.whole_since >= *oldest)) continue;
      const auto& e = state_.connections.at(id);
      if (e.evicted || e.reserved) continue;
      if (e.progress && e.progress->answered.load() &&
          now - p.whole_since < limits_.stalled_write) {
        continue;
      }
      oldest = p.whole_since;
      victim = id;
    }
  }
  if (!victim) {
    // A request in progress (waiting for the database, say) with more requests sent behind it
    // (read or still in the socket), whose client has taken none of the earlier answers (none
    // was written yet, or they have not left) or which has waited longer than a page needs: a
    // client that asks without reading holds a slot only as long as nothing else needs it.
    // The most unsent first, then the longest waiting.
    int most_unsent = 0;
    std::optional<Clock::duration> longest;
    for (const auto& [id, e] : state_.connections) {
      if (!e.busy || !e.held || e.evicted || e.reserved || !e.progress) continue;
      // More requests read already, seen arriving behind it by the watcher's wait, or in the
      // socket now (they may have come since that wait: a newcomer is not made to race them).
      if (!e.progress->pipelined.load() && !e.sent_behind && detail::unread_bytes(e.fd) == 0) {
        continue;
      }
      const int unsent = detail::unsent_bytes(e.fd);
      const auto waited = e.progress->unanswered(now);
      const bool in_handler = e.progress->request_since.load() != 0 && e.progress->last.load() == 0;
      const bool waits = unsent == 0 && in_handler &&
                         (!e.progress->answered.load() || waited >= limits_.stalled_write);
      if (unsent > most_unsent || (most_unsent == 0 && waits && (!longest || waited > *longest))) {
        most_unsent = unsent;
        longest = waited;
        victim = id;
      }
    }
    if (victim) logger.debug("closing an http connection that pipelines and reads no answer");
  }
  if (!victim) return Room::none;
  auto& e = state_.connections.at(*victim);
  if (!e.held) {
    lock.unlock();
    logger.debug("closing the longest idle http connection to serve a new one");
    close_parked(*victim);
    return Room::closed;
  }
  const auto abandoned = shut_held(e);
  lock.unlock();
  abandoned.cancel();
  return Room::closing;
}

// Every connection is busy and making progress: a new one may still come in for a probe, up
// to the reserve. A full reserve first reads the requests that arrived on its places: a probe
// goes to a thread and keeps its place, any other request is answered 503 and gives its place
// up. Then any place not answering a probe may go: that of an answered client (lingering)
// first, else of the oldest client that has sent nothing, else (only for a probe) of the oldest
// of the rest (gathering a head, or an HTTP/2 connection with no request in progress).
bool Watcher::admit_reserved(bool probe) {
  std::vector<std::uint64_t> places;
  auto full = [&] {
    std::size_t reserved = 0;
    places.clear();
    for (const auto& [id, e] : state_.connections) {
      if (!e.reserved || e.evicted) continue;
      ++reserved;
      const auto parked = parked_.find(id);
      // A request waiting for a thread is in progress.
      if (!e.busy && (parked == parked_.end() || !parked->second.waits_thread)) {
        places.push_back(id);
      }
    }
    return reserved >= limits_.reserved_connections;
  };
  {
    std::lock_guard lock(state_.mu);
    if (!full()) return true;
  }
  const auto now = Clock::now();
  for (const auto id : places) {
    const auto it = parked_.find(id);
    if (it != parked_.end()) on_readable(id, it->second, now);
  }
  std::unique_lock lock(state_.mu);
  if (!full()) return true;
  std::optional<std::uint64_t> victim;
  int best_rank = 0;
  Clock::time_point oldest;
  for (const auto id : places) {
    const auto& e = state_.connections.at(id);
    const auto it = parked_.find(id);
    // Not parked nor held: handed back by the thread that answered it, lingering. Then the
    // silent ones, then the rest.
    const int rank =
        (!e.held && it == parked_.end()) || (it != parked_.end() && it->second.lingering) ? 0
        : it != parked_.end() && !it->second.started                                      ? 1
                                                                                          : 2;
    if (!victim || rank < best_rank || (rank == best_rank && e.idle_since < oldest)) {
      victim = id;
      best_rank = rank;
      oldest = e.idle_since;
    }
  }
  if (!victim || (best_rank > 1 && !probe)) return false;
  if (!state_.connections.at(*victim).held) {
    lock.unlock();
    close_parked(*victim);
    return true;
  }
  const auto abandoned = shut_held(state_.connections.at(*victim));
  lock.unlock();
  abandoned.cancel();
  return true;
}

bool Watcher::above_share() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto now = ticks(Clock::now());
  return std::any_of(r.servers.begin(), r.servers.end(),
                     [&](const auto& other) { return poorer(state_, *other, now); });
}

void Watcher::ask_for_a_descriptor() {
  if (state_.starving.exchange(true)) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& other : r.servers) {
    if (other.get() != &state_ && other->held.load() > state_.held.load() + share_slack) {
      other->wake();
    }
  }
}

void Watcher::give_a_descriptor() {
  std::vector<std::shared_ptr<Server::State>> asking;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    const auto now = ticks(Clock::now());
    for (const auto& other : r.servers) {
      if (other->starving.load() && poorer(state_, *other, now)) asking.push_back(other);
    }
  }
  // The descriptor freed goes to the server that asked (it is woken as it closes). With none
  // to close yet (every client heard from within a second), this one looks again after the
  // back-off, as long as that server asks: nothing else may wake it meanwhile.
  give_retry_.reset();
  for (const auto& other : asking) {
    if (make_room(Claim::descriptor) == Room::none) {
      give_retry_ = Clock::now() + limits_.accept_backoff;
      break;
    }
    other->starving.store(false);
  }
}

void Watcher::pause_accepting() {
  accept_resume_ = Clock::now() + limits_.accept_backoff;
  state_.accept_paused.store(true);
}

// Out of descriptors (or kernel memory): logged once per interval, with the failed accepts.
void Watcher::short_of_descriptors(int error) {
  ++failed_accepts_;
  const auto now = Clock::now();
  if (shortage_logged_ && now - *shortage_logged_ < limits_.shortage_log_interval) return;
  logger.warn("accepting http connections paused",
              {{"addr", addr_},
               {"error", OsError{error}.message()},
               {"failed_accepts", failed_accepts_},
               {"interval_ms", limits_.shortage_log_interval.count()}});
  failed_accepts_ = 0;
  shortage_logged_ = now;
}

std::size_t Watcher::free_places_locked() const {
  std::size_t open = 0;
  for (const auto& [id, e] : state_.connections) open += e.evicted || e.reserved ? 0 : 1;
  return open < limits_.max_connections ? limits_.max_connections - open : 0;
}

Watcher::Accepted Watcher::accept_one(tl::expected<void, ServeError>& result, bool& failed,
                                      bool first) {
  // Holding more than a server short of descriptors, this one takes up only what it frees
  // itself: a free descriptor is that server's.
  if (above_share()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return Accepted::done;
    if (make_room(Claim::descriptor) != Room::closed) {
      pause_accepting();
      return Accepted::done;
    }
  }
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) return Accepted::again;
    if (e == EAGAIN) return Accepted::done;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      if (!first) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return Accepted::done;
      }
      short_of_descriptors(e);
      if (e == EMFILE || e == ENFILE) {
        state_.short_until.store(ticks(Clock::now() + short_hold));
        // A parked connection closed here frees a descriptor for the next accept at once.
        const auto room = make_room(Claim::descriptor);
        if (room == Room::closed) return Accepted::again;
        if (room == Room::none) ask_for_a_descriptor();
      }
      // The listener stays readable: it leaves the poll set until a connection of this server
      // closes (or another server's, for this one) or the back-off passes.
      pause_accepting();
      return Accepted::done;
    }
    result = tl::unexpected(ServeError{OsError{e}});
    failed = true;
    return Accepted::done;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The head's clock starts at accept: a client that sends nothing is closed when it runs out.
  // What the client sent already decides which place it may take.
  Parked p;
  p.fd = fd;
  p.deadline = Clock::now() + limits_.head_timeout;
  bool ended = false;
  const bool unreadable = !read_waiting(p, ended);
  const bool h2 = !p.buffer.empty() && preface_so_far(p.buffer);
  const auto end = h2 ? std::nullopt : head_end(p.buffer);
  const bool asks = end || (h2 && p.buffer.starts_with(h2_preface) && h2_asks(p.buffer));
  if (unreadable || (ended && !asks)) {
    ::close(fd);
    return Accepted::taken;
  }
  const bool reserved = make_room(asks ? Claim::request : Claim::unheard) == Room::none;
  p.reserved = reserved;
  if (reserved) {
    // Beyond the limit, a request that is not a probe is answered at once and takes no place;
    // a probe, or a client that has not asked yet, needs one. An HTTP/2 client's requests are
    // read by the thread that speaks HTTP/2 with it.
    const bool probe = end && [&] {
      const auto head =
          parse_head(std::string_view(p.buffer).substr(0, *end), limits_.max_header_fields);
      return head && detail::is_probe(limits_, head->target);
    }();
    if ((end && !probe) || !admit_reserved(probe)) {
      send_now(fd, h2 ? refused_h2 : refused_http1);
      ::close(fd);
      rest();
      return Accepted::taken;
    }
  }
  const auto now = Clock::now();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_.mu);
    id = state_.next_id++;
    auto& e = state_.connections
                  .emplace(id, Server::State::Entry{fd, false, false, false, reserved, now,
                                                    std::make_shared<detail::WriteProgress>(),
                                                    task_kit::CancellationToken()})
                  .first->second;
    e.peer_ended = ended;
  }
  state_.held.fetch_add(1);
  state_.starving.store(false);
  auto& placed = parked_.emplace(id, std::move(p)).first->second;
  if (!placed.buffer.empty()) {
    placed.started = true;
    placed.head_began = now;
    examine(id, placed, now);
  }
  return Accepted::taken;
}

void Watcher::take_returned() {
  std::vector<Server::State::Returned> returned;
  {
    std::lock_guard lock(state_.mu);
    returned.swap(state_.returned);
  }
  const auto now = Clock::now();
  for (auto& r : returned) {
    int fd = -1;
    bool reserved = false;
    {
      std::lock_guard lock(state_.mu);
      // Closed meanwhile to make room for a new client.
      auto it = state_.connections.find(r.id);
      if (it == state_.connections.end()) continue;
      fd = it->second.fd;
      reserved = it->second.reserved;
    }
    Parked p;
    p.fd = fd;
    p.heard = now;
    p.reserved = reserved;
    p.buffer = std::move(r.buffer);
    if (r.linger) {
      p.lingering = true;
      p.buffer.clear();
      p.deadline = now + limits_.linger_timeout;
    } else {
      p.deadline = now + limits_.idle_timeout;
      if (!p.buffer.empty()) {
        p.started = true;
        p.head_began = now;
        p.deadline = std::min(p.deadline, now + limits_.head_timeout);
      }
    }
    auto& placed = parked_.insert_or_assign(r.id, std::move(p)).first->second;
    // What the thread handed back may be too large a head already.
    if (!placed.lingering && !placed.buffer.empty()) examine(r.id, placed, now);
  }
}

void Watcher::refuse_reserved(Parked& p, Clock::time_point now) {
  answer_and_linger(p, error_response(503, ""), now);
  rest();
}

void Watcher::answer_and_linger(Parked& p, std::string_view response, Clock::time_point now) {
  send_now(p.fd, response);
  ::shutdown(p.fd, SHUT_WR);
  p.lingering = true;
  p.buffer.clear();
  p.deadline = now + limits_.linger_timeout;
}

void Watcher::hand_to_thread(std::uint64_t id, bool h2) {
  Parked& p = parked_.at(id);
  if (p.waits_thread) return;
  if (waiting_first_.empty() && waiting_.empty() && thread_free()) return start_thread(id, h2);
  p.waits_thread = true;
  p.h2 = h2;
  p.whole_since = Clock::now();
  // Its request is in progress: no head time-out while it waits.
  p.deadline = Clock::time_point::max();
  bool first = p.reserved;
  if (const auto end = h2 ? std::nullopt : head_end(p.buffer)) {
    p.pipelined = head_end(std::string_view(p.buffer).substr(*end)).has_value();
    const auto head =
        parse_head(std::string_view(p.buffer).substr(0, *end), limits_.max_header_fields);
    first = first || (head && detail::is_probe(limits_, head->target));
  }
  (first ? waiting_first_ : waiting_).push_back(id);
  state_.thread_wanted.store(true);
}

bool Watcher::thread_free() const {
  if (pool_.idle_threads() > 0) return true;
  if (pool_.live_threads() >= threads_) return false;
  // Refused a thread lately: the threads running serve the requests that wait, and another is
  // asked of the system once per `accept_backoff`.
  return !thread_refusals_ || Clock::now() >= thread_retry_;
}

void Watcher::start_waiting() {
  for (auto* queue : {&waiting_first_, &waiting_}) {
    while (!queue->empty()) {
      const auto it = parked_.find(queue->front());
      if (it == parked_.end() || !it->second.waits_thread) {
        queue->pop_front();  // closed meanwhile
        continue;
      }
      if (!thread_free()) return;
      queue->pop_front();
      it->second.waits_thread = false;
      start_thread(it->first, it->second.h2);
    }
  }
  state_.thread_wanted.store(false);
}

void Watcher::refuse_thread(std::uint64_t id, const task_kit::SpawnError& error) {
  if (!thread_refusals_) {
    logger.warn("no thread for an http connection; the threads running serve the others",
                {{"addr", addr_}, {"error", error.message()}});
    thread_refusals_ = 0;
  }
  ++*thread_refusals_;
  int fd = -1;
  bool h2 = false;
  {
    std::lock_guard lock(state_.mu);
    const auto it = state_.connections.find(id);
    if (it == state_.connections.end()) return;
    fd = it->second.fd;
    h2 = it->second.h2;
  }
  send_now(fd, h2 ? refused_h2 : refused_http1);
  state_.finish(id);
}

void Watcher::start_thread(std::uint64_t id, bool h2) {
  detail::Connection c{shared_, id, -1, router_, limits_, false, nullptr, 0, std::nullopt};
  {
    std::lock_guard lock(state_.mu);
    auto& e = state_.connections.at(id);
    c.reserved = e.reserved;
    c.progress = e.progress;
    c.abandoned = e.abandoned;
  }
  auto node = parked_.extract(id);
  Parked& p = node.mapped();
  c.fd = p.fd;
  {
    std::lock_guard lock(state_.mu);
    auto& e = state_.connections.at(id);
    e.held = true;
    e.busy = !h2;
    e.h2 = h2;
  }
  // Threads wait with poll on a blocking-mode socket view; the socket stays non-blocking, which
  // the bounded reads and writes expect.
  const bool new_thread = pool_.idle_threads() == 0;
  auto spawned = pool_.spawn([c = std::move(c), buffer = std::move(p.buffer), h2]() mutable {
    auto end = detail::Http1End::close;
    try {
      if (h2) {
        end = detail::serve_h2(c, std::move(buffer));
        buffer.clear();
      } else {
        end = detail::serve_http1(c, buffer);
      }
    } catch (const std::exception& e) {
      logger.error("http connection failed", {{"error", std::string(e.what())}});
      end = detail::Http1End::close;
    } catch (...) {
      logger.error("http connection failed", {{"error", "unknown exception"}});
      end = detail::Http1End::close;
    }
    if (end == detail::Http1End::close) {
      c.state->finish(c.id);
    } else {
      c.state->give_back({c.id, std::move(buffer), end == detail::Http1End::linger});
    }
    if (h2) c.state->h2_release_after_burst(c.held_most);
    // Its thread is free again for a request that waits for one.
    if (c.state->thread_wanted.load()) c.state->wake();
  });
  if (!spawned) {
    thread_retry_ = Clock::now() + limits_.accept_backoff;
    return refuse_thread(id, spawned.error());
  }
  if (thread_refusals_ && new_thread) {
    logger.info("http connections get threads again",
                {{"addr", addr_}, {"refused", *thread_refusals_}});
    thread_refusals_.reset();
  }
}

bool Watcher::read_waiting(Parked& p, bool& ended) {
  char chunk[read_chunk];
  p.unread = false;
  while (true) {
    const ssize_t n = ::recv(p.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n == 0) {
      ended = true;
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    const auto got = static_cast<std::size_t>(n);
    if (p.lingering) {
      p.drained += got;
      if (p.drained > limits_.max_linger_bytes) return false;
      continue;
    }
    p.buffer.append(chunk, got);
    p.heard = Clock::now();
    if (p.buffer.size() > limits_.max_head_bytes) return true;
  }
}

void Watcher::on_readable(std::uint64_t id, Parked& p, Clock::time_point now) {
  bool ended = false;
  if (!read_waiting(p, ended)) return close_parked(id);
  if (p.lingering) {
    if (ended) close_parked(id);
    return;
  }
  if (!p.started && !p.buffer.empty()) {
    p.started = true;
    p.head_began = now;
    p.deadline = std::min(p.deadline, now + limits_.head_timeout);
  }
  if (ended) {
    // The client ended its side of the stream. What it sent whole before is still answered
    // (HTTP/1.1 lets a client half-close after its request); with no whole request, it is gone.
    const bool whole = p.buffer.starts_with(h2_preface) ||
                       (!preface_so_far(p.buffer) && head_end(p.buffer).has_value());
    if (!whole) return close_parked(id);
    std::lock_guard lock(state_.mu);
    state_.connections.at(id).peer_ended = true;
  }
  examine(id, p, now);
}

void Watcher::examine(std::uint64_t id, Parked& p, Clock::time_point now) {
  if (!p.buffer.empty() && preface_so_far(p.buffer)) {
    if (p.buffer.size() < h2_preface.size()) return;
    if (p.reserved && h2_asks(p.buffer)) claim_a_place(id, p);
    return hand_to_thread(id, true);
  }
  const auto end = head_end(p.buffer);
  if ((end && *end > limits_.max_head_bytes) ||
      (!end && p.buffer.size() > limits_.max_head_bytes)) {
    return answer_and_linger(p, error_response(431, "request head too large"), now);
  }
  if (!end) return;
  if (p.reserved) {
    // Only a probe may use a place beyond the limit; any other request takes a place as a
    // newcomer whose request came whole would, or else gives it up at once.
    const auto head =
        parse_head(std::string_view(p.buffer).substr(0, *end), limits_.max_header_fields);
    if ((!head || !detail::is_probe(limits_, head->target)) && !claim_a_place(id, p)) {
      return refuse_reserved(p, now);
    }
  }
  hand_to_thread(id, false);
}

bool Watcher::claim_a_place(std::uint64_t id, Parked& p) {
  if (make_room(Claim::request) == Room::none) return false;
  p.reserved = false;
  std::lock_guard lock(state_.mu);
  state_.connections.at(id).reserved = false;
  return true;
}

void Watcher::on_deadline(std::uint64_t id, Parked& p, Clock::time_point now) {
  // A silent connection, or one lingering after its answer, is closed; a head that has begun
  // and did not end in time is answered first.
  if (p.lingering || !p.started) return close_parked(id);
  answer_and_linger(p, error_response(408, ""), now);
}

tl::expected<void, ServeError> Watcher::run(const task_kit::CancellationToken& stop) {
  tl::expected<void, ServeError> result;
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> held_ids;
  while (!stop.is_cancelled()) {
    take_returned();
    start_waiting();
    give_a_descriptor();
    auto now = Clock::now();
    int timeout = -1;
    // Requests wait for a thread: one that ends wakes the watcher, but its pool may not have
    // taken it back yet.
    if (!waiting_first_.empty() || !waiting_.empty()) timeout = thread_free() ? 0 : 5;
    if (accept_resume_) {
      std::lock_guard lock(state_.mu);
      if (!state_.accept_paused || now >= *accept_resume_) {
        state_.accept_paused = false;
        accept_resume_.reset();
      } else {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*accept_resume_ - now);
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
    }
    const bool resting = now < rest_until_;
    // Resting: the clients first in the backlog take the places free (the flag is up before
    // they are counted, so that a place freed after the count wakes the watcher).
    std::size_t free_places = 0;
    state_.resting.store(resting);
    if (resting) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(rest_until_ - now).count();
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      std::lock_guard lock(state_.mu);
      free_places = free_places_locked();
    }
    const bool accepting = !accept_resume_ && (!resting || free_places > 0);
    if (give_retry_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_retry_ - now).count();
      const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    fds.clear();
    ids.clear();
    // Not polled (a negative descriptor) while accepting waits for a descriptor to free, nor
    // while resting with no place free.
    fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
    fds.push_back({state_.wake_fd, POLLIN, 0});
    for (const auto& [id, p] : parked_) {
      // A request waiting for a thread is read by it; its client going away still shows.
      fds.push_back({p.fd, p.waits_thread ? short{0} : short{POLLIN}, 0});
      ids.push_back(id);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    // A connection whose HTTP/1.1 request is in progress is watched for its client going
    // away (a reset; poll always reports it), so that the request is abandoned, and once
    // each for the end of what its client sends (its requests are still answered) and for
    // bytes arriving behind the request (more requests: what making room looks for). Once
    // abandoned, the connection leaves the set.
    held_ids.clear();
    {
      std::lock_guard lock(state_.mu);
      for (const auto& [id, e] : state_.connections) {
        if (!e.held || !e.busy || e.h2 || e.evicted || e.abandoned.is_cancelled()) continue;
        short events = 0;
        if (!e.peer_ended) events |= POLLRDHUP;
        if (!e.peer_ended && !e.input_seen) events |= POLLIN;
        fds.push_back({e.fd, events, 0});
        held_ids.push_back(id);
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (stop.is_cancelled()) break;
    if (ready < 0 && errno != EINTR) {
      result = tl::unexpected(ServeError{OsError{errno}});
      break;
    }
    now = Clock::now();
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t n = 0;
      [[maybe_unused]] auto r = ::read(state_.wake_fd, &n, sizeof(n));
    }
    for (std::size_t i = 0; ready > 0 && i < ids.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto it = parked_.find(ids[i]);
      if (it == parked_.end()) continue;
      if (it->second.waits_thread) {
        close_parked(ids[i]);  // reset by its client
      } else {
        on_readable(ids[i], it->second, now);
      }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto it = parked_.find(ids[i]);
      if (it != parked_.end() && it->second.deadline <= now) on_deadline(ids[i], it->second, now);
    }
    for (std::size_t i = 0; ready > 0 && i < held_ids.size(); ++i) {
      const auto& polled = fds[i + 2 + ids.size()];
      if (polled.revents == 0) continue;
      std::optional<task_kit::CancellationToken> gone;
      {
        std::lock_guard lock(state_.mu);
        auto it = state_.connections.find(held_ids[i]);
        if (it != state_.connections.end() && it->second.fd == polled.fd) {
          auto& e = it->second;
          if ((polled.revents & (POLLERR | POLLHUP)) != 0) {
            gone = e.abandoned;
          } else {
            if ((polled.revents & POLLRDHUP) != 0) e.peer_ended = true;
            if ((polled.revents & POLLIN) != 0) {
              e.input_seen = true;
              e.sent_behind = detail::unread_bytes(e.fd) > 0;
            }
          }
        }
      }
      if (gone) gone->cancel();
    }
    const bool readable = ready > 0 && (fds[0].revents & POLLIN) != 0;
    if (accepting && readable) {
      bool failed = false;
      const int batch = resting ? static_cast<int>(std::min<std::size_t>(free_places, accept_batch))
                                : std::max(accept_batch, backlog_of(listener_) / backlog_batches);
      for (int i = 0; i < batch; ++i) {
        if (accept_one(result, failed, i == 0) == Accepted::done) break;
      }
      if (failed) break;
    }
  }
  return result;
}

// Stop: parked connections end now, an idle HTTP/2 connection once its thread said goodbye,
// busy ones after their request.
void Watcher::stop_all() {
  {
    std::lock_guard lock(state_.mu);
    state_.stopping = true;
    for (auto& r : state_.returned) parked_.insert_or_assign(r.id, Parked{});
    state_.returned.clear();
    for (auto& [id, entry] : state_.connections) {
      if (entry.held && !entry.busy) ::shutdown(entry.fd, SHUT_RD);
    }
  }
  while (!parked_.empty()) close_parked(parked_.begin()->first);
}

}  // namespace

tl::expected<void, ServeError> Server::serve(const task_kit::CancellationToken& stop) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return tl::unexpected(ServeError{OsError{errno}});
  state_->wake_fd = wake;
  tl::expected<void, ServeError> result;
  Watcher watcher(*state_, listener_.fd(), router_, limits_, state_);
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.servers.push_back(state_);
  }
  {
    task_kit::CancelCallback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof(one));
    });
    result = watcher.run(stop);
  }
  ::close(listener_.release());
  watcher.stop_all();

  // Idle connections ended above, busy ones end after their request; the rest after the grace.
  {
    std::unique_lock lock(state_->mu);
    const bool closed = state_->all_closed.wait_for(lock, limits_.stop_grace,
                                                    [&] { return state_->connections.empty(); });
    if (!closed) {
      logger.warn("closing http connections still open after the stop grace",
                  {{"connections", state_->connections.size()}});
      for (auto& [id, entry] : state_->connections) {
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.abandoned.cancel();
      }
      state_->all_closed.wait(lock, [&] { return state_->connections.empty(); });
    }
  }
  watcher.join_threads();
  {
    // No other server wakes it from now on.
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::erase(r.servers, state_);
    state_->wake_fd = -1;
  }
  // No thread is left to write to it.
  ::close(wake);
  return result;
}

namespace detail {

bool is_probe(const Limits& limits, std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  return std::any_of(limits.probe_paths.begin(), limits.probe_paths.end(),
                     [&](const std::string& p) { return p == path; });
}

namespace {

// Appends what the socket holds (without waiting), up to past the bound of a head.
void read_sent(int fd, std::string& buffer, const Limits& limits) {
  char chunk[read_chunk];
  while (buffer.size() <= limits.max_head_bytes) {
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

Http1End serve_http1(Connection& c, std::string& buffer) {
  const auto write_timeout = c.limits.write_timeout;
  while (true) {
    const auto end = head_end(buffer);
    if (!end) return Http1End::idle;
    if (*end > c.limits.max_head_bytes) {
      const auto r = http_router::Response::text(431, "request head too large");
      write_all(c.fd, response_head(r, r.body.size(), true) + r.body, Clock::now() + write_timeout);
      ::shutdown(c.fd, SHUT_WR);
      return Http1End::linger;
    }
    auto head = parse_head(std::string_view(buffer).substr(0, *end), c.limits.max_header_fields);
    buffer.erase(0, *end);
    c.progress->pipelined.store(head_end(buffer).has_value());
    c.progress->request_since.store(Clock::now().time_since_epoch().count());
    if (!head) {
      const auto r = http_router::Response::text(head.error().status, head.error().reason);
      write_all(c.fd, response_head(r, r.body.size(), true) + r.body, Clock::now() + write_timeout);
      ::shutdown(c.fd, SHUT_WR);
      return Http1End::linger;
    }
    auto request = http_router::Request::make(std::move(head->method), std::move(head->target),
                                              std::move(head->headers));
    request.abandoned = c.abandoned;
    // A connection taken in beyond the limit answers one request, and only a probe.
    const http_router::Response response = c.reserved && !is_probe(c.limits, request.target)
                                               ? http_router::Response::empty(503)
                                               : c.router->handle(request);
    // A client that ended its side may have sent more requests behind this one (they are in
    // the socket, unread): they are answered too before the connection closes.
    if (!head_end(buffer) && c.state->peer_ended(c.id)) read_sent(c.fd, buffer, c.limits);
    const bool close = !head->keep_alive || c.reserved ||
                       c.state->closes_after(c.id, head_end(buffer).has_value());
    const std::string head_out = response_head(response, response.body.size(), close);
    const bool bodiless =
        request.method == "HEAD" || response.status == 204 || response.status == 304;
    const bool written = write_all(c.fd, head_out, bodiless ? std::string_view{} : response.body,
                                   Clock::now() + write_timeout, c.progress.get());
    c.progress->request_since.store(0);
    c.progress->answered.store(true);
    if (!written) return Http1End::close;
    if (close) {
      // What the client still sends (a body never read) must not turn our close into a reset
      // that loses the answer.
      ::shutdown(c.fd, SHUT_WR);
      return Http1End::linger;
    }
  }
}

}  // namespace detail
}  // namespace trelvon::http_server
