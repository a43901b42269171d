// The node's HTTP server: one TCP listener serving HTTP/1.1 and HTTP/2 in clear text (prior
// knowledge: a connection that starts with the HTTP/2 preface speaks HTTP/2) with one router.
//
//   auto listener = Listener::bind(addr);              // "bind http listener on {}: {}"
//   Server server(std::move(*listener), router, Limits{});
//   auto served = server.serve(stop);                  // returns once every connection is closed
//
// Threads: `serve` runs the watcher on the calling thread: it accepts, and holds every
// connection that has no request in progress (silent, between requests, or gathering the bytes
// of a head), waiting on all of them at once with poll. A connection takes a thread (stack
// `task_kit::task_stack_size`, from a pool that keeps a few finished threads) only once a whole
// HTTP/1.1 head has arrived, and gives it back when its requests are answered; so a handler may
// block, and idle clients cost a socket and their head's bytes, never a thread. An HTTP/2
// connection (one that starts with the HTTP/2 preface) keeps its thread for its whole life.
// A server runs at most `max_connections + reserved_connections` connection threads: a
// connection given up for a newcomer while its handler still runs (waiting for the database,
// say) keeps its thread counted until the handler returns, and a request that comes whole while
// every thread runs waits parked for one, with no thread of its own and no head time-out (probes
// and reserve places first, then in the order they came; a reset closes it). A connection the
// system refuses a thread (a task limit) is answered 503 (HTTP/2: the server's settings and a
// GOAWAY) and closed; then the requests wait for the threads running, and another is asked of
// the system once per `accept_backoff`. The first refusal is logged at WARN, and their count
// once a thread starts again.
//
// Connections: at most `Limits::max_connections` open at once. Who keeps a place when the
// places (or the process's descriptors) run short is one rule: a client keeps its place by
// what it has sent, and a newcomer's claim is what it has sent by the time it is accepted.
//   1. A connection that has sent nothing is not a client heard from. The kernel hands one over
//      only once it sends (or a second has passed: TCP_DEFER_ACCEPT), so a probe does not queue
//      behind silent clients; one accepted silent holds the first place any newcomer takes.
//   2. A client is heard from by its requests and answers only: the bytes of a request head (in
//      HTTP/2 the frames of a request: HEADERS, CONTINUATION, DATA), and an answer given to it
//      (in HTTP/2 also the answers it holds moving out). Frames that ask nothing (an HTTP/2
//      PING, SETTINGS or WINDOW_UPDATE) are not heard: an HTTP/2 connection with no request in
//      progress is idle from its last answer, and a request whose stream has not ended is a
//      head that is not whole.
//   3. Places go in this order, the oldest first within each: a client answered and closing;
//      one that has sent nothing; one whose head is not whole and of which nothing arrived for
//      a second (stalled); one idle since its last answer a second or more; one whose head
//      began a second ago or more and is still arriving (a client half way through its request
//      loses more than an idle one, which asks again on a new connection); a response that has
//      sent nothing for `stalled_write` (a client that does not read holds no slot others
//      need); a request in progress (waiting for the database, say) with more requests sent behind
//      it (HTTP/1.1 pipelining; read already, or still in the socket) and either earlier answers
//      still unsent (beyond its receive window), no answer written yet, or its request waiting
//      for `stalled_write` or longer: one still waiting for a thread first (the longest waiting:
//      its place frees at once), then the most unsent, then the longest waiting.
//   4. A newcomer whose request came whole (HTTP/2: a stream ended behind the preface, in what
//      arrived with the connection) takes the first place in that order; one that has sent no
//      whole request takes only a closing or a silent one. Out of descriptors (accepting
//      failed, the newcomer unknown) the first place in the order goes, up to an idle one (a
//      head still arriving or an answer under way is not given up for a newcomer that may ask
//      nothing).
//   5. Never taken for a newcomer: a response being read, a client answered less than a second
//      ago, a head begun less than a second ago, a connection whose bytes arrived unread.
// With no place to take, a newcomer takes one of `reserved_connections` more for one request:
// a probe (`probe_paths`: the health and metrics routes) is answered there; any other request,
// once whole, claims a place as a newcomer that asks does, or else is answered 503 and gives
// the reserve place up (one that came with its connection is answered at accept and takes no
// place). A reserve place serves one request (or none) and is given up, whatever else its
// client sends. A full reserve reads the requests that have arrived on its places first (a
// probe goes to its thread); then, for a newcomer whose probe came whole, it gives up any place
// not answering a probe: an answered client's, else the oldest one that has sent nothing, else
// the oldest of the rest (a head being gathered, an HTTP/2 connection with no request in
// progress); for any other newcomer only the first two. A newcomer that finds no place (every
// reserve place holding a probe being answered, or a client heard from) is answered 503 and
// closed (in HTTP/2, when its preface has come: the server's settings and a GOAWAY that no
// stream was processed), and the listener then rests `accept_backoff`: clients that reopen at
// once after a refusal come at that pace. While it rests it takes from the backlog only as many
// clients as places are free (a connection holding one has closed), so no place freed meanwhile
// waits for the rest to end and none of them is refused. The backlog is a queue: clients are
// taken in the order they came and never all at once, so one refused that reopens at once waits
// behind those that were there before it. An HTTP/2 client in a reserve
// place is answered in HTTP/2: its first request (200 for a probe, else 503), then a GOAWAY,
// and the connection ends; with no request whole within `head_timeout` of its start it ends
// then.
//
// Abandoned requests: each request carries its connection's `Request::abandoned` token, which
// is cancelled once the connection is closed under it (evicted to make room, or shut at the end
// of the stop grace) or its client is seen gone while an HTTP/1.1 request is in progress (the
// watcher polls such connections for a reset), so a handler may skip work whose answer nobody
// reads and give its thread back. The end of what a client sends is not its going: HTTP/1.1
// lets it half-close after its request, so every request that arrived whole before the end of
// its stream is answered, the connection closing after the last answer (requests that came
// while the one before was handled are read from the socket before that is decided); an end of
// stream with no whole request before it closes the connection.
//
// Descriptors: when accepting fails for want of descriptors (or kernel memory), the listener
// is not polled again until one of this server's connections closes or `accept_backoff`
// passes; the first place in the order above is closed to free one, as long as a client waits
// to be accepted. A readable listener is accepted from up to 64 times in a row, or a tenth of
// the clients waiting in its backlog when it starts if more, so that a flood of clients costs
// one wait on every connection per 64 of them or more, and a client waits in the backlog about
// ten rests at most whatever waits with it (the backlog is never taken whole: see the rest);
// choosing a connection to close looks at memory, asking the system only about the one it
// chose (and about pipelining ones), never about every connection. The condition is logged
// once per `shortage_log_interval` with the number of failed accepts. The servers of one
// process share its descriptors fairly: a server whose accept failed for want of one counts as
// short for a second; meanwhile another server holding more connections than it (by more than
// a few) takes up no descriptor it did not free itself (it closes one of its own for each
// client it accepts), so the descriptors it frees otherwise go to the short one, which is woken
// for them; and when the short one has no connection of its own to close, the other closes
// one of its idle ones for it.
//
// Bounds: the first head must be whole within `head_timeout` of accept, and each later head
// within `head_timeout` of its first byte; a connection that sent nothing by then is closed,
// one that sent part of a head is answered 408. A connection with no request for `idle_timeout`
// after its last answer is closed (HTTP/2 frames that ask nothing do not count, nor a request
// whose stream has not ended: an HTTP/2 connection then ends with a GOAWAY naming the last
// request handled, so the peer knows the ones still arriving were not). An idle HTTP/2
// connection whose place is given to a newcomer gets the same GOAWAY before it closes. No wait
// has a deadline already passed: when one passes, the connection is answered, reset or closed.
// A request head larger than `max_head_bytes` or with more than `max_header_fields` fields is
// answered 431. A response that cannot be written within `write_timeout` closes the
// connection. After an answer
// that closes the connection (a refused head, a time-out, "connection: close"), its writing side is
// shut and what the client still sends is read and dropped until it closes, for at most
// `linger_timeout` and `max_linger_bytes`, so that closing does not reset the connection under the
// answer. HTTP/2: while the response bytes a connection has not yet sent (held until the peer's
// flow-control windows let them out) reach `max_pending_response_bytes`, its further requests wait
// unhandled; a connection whose pending responses send fewer than `min_progress_bytes` (or all
// of them) within `write_timeout` is closed. The heads of unfinished requests one connection
// holds are bounded by `max_pending_head_bytes` (a stream beyond is reset), and each must end
// within `head_timeout` (else its stream is reset). All HTTP/2 connections of a server together
// hold at most `max_h2_held_bytes` of unsent responses and heads: beyond, a request on a
// connection that holds nothing unsent is answered 503, the others wait; a probe
// (`probe_paths`) on a connection that holds nothing unsent is answered all the same. When a
// connection ends and what they hold fell to a quarter of a peak of 1 MiB or more, or it held
// 256 KiB or more at once itself, the free heap is handed back to the system (that
// connection's thread hands back the top of its own heap, which no other thread can).
//
// Stop: cancelling `stop` closes the listener at once, closes every idle connection at once
// (HTTP/2: after a GOAWAY), lets requests in progress finish and then closes their
// connections, and after `stop_grace` closes whatever is still open; `serve` then joins every
// connection thread and returns success. It returns an error only when accepting (or waiting
// on the connections) fails for a reason other than a lack of resources.
#pragma once

#include <trelvon/http_router/router.hpp>
#include <trelvon/task_kit/cancellation.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trelvon::http_server {

// Paths that stay answered when every connection is busy.
inline const std::vector<std::string> default_probe_paths = {"/healthz", "/health", "/metrics"};

// An operating system error: "{text} (os error {code})".
struct OsError {
  int code = 0;
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;  // "Os { code: 98, message: \"...\" }"
};

struct Limits {
  std::size_t max_connections = 256;
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_header_fields = 100;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds linger_timeout{5'000};
  std::size_t max_linger_bytes = 8 * 1024 * 1024;
  // HTTP/2: handled responses one connection holds unsent; one response may exceed it alone.
  std::size_t max_pending_response_bytes = 1024 * 1024;
  // HTTP/2: what pending responses must send within `write_timeout` to count as progress.
  std::size_t min_progress_bytes = 16 * 1024;
  // HTTP/2: the heads of unfinished requests one connection holds.
  std::size_t max_pending_head_bytes = 64 * 1024;
  // HTTP/2: unsent responses and heads all connections hold together.
  std::size_t max_h2_held_bytes = 64 * 1024 * 1024;
  std::chrono::milliseconds stop_grace{5'000};
  // A response that sent nothing for this long may be closed to make room.
  std::chrono::milliseconds stalled_write{1'000};
  std::size_t reserved_connections = 16;
  std::vector<std::string> probe_paths = default_probe_paths;
  std::chrono::milliseconds accept_backoff{100};
  std::chrono::milliseconds shortage_log_interval{10'000};
};

// The descriptors a server with these limits may hold: its connections (the reserve
// included), its listener and its wake-up.
[[nodiscard]] std::size_t descriptors_needed(const Limits& limits);

// A bound, listening TCP socket (no SO_REUSEPORT: a second listener on the same port fails).
class Listener {
 public:
  // "127.0.0.1:8080" or "[::1]:8080"; port 0 picks a free port.
  [[nodiscard]] static tl::expected<Listener, OsError> bind(const std::string& ip,
                                                            std::uint16_t port, bool ipv6);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // The address actually bound, as "ip:port" or "[ip]:port".
  [[nodiscard]] tl::expected<std::string, OsError> local_addr() const;
  [[nodiscard]] int fd() const { return fd_; }
  // Gives the socket up; the caller closes it.
  [[nodiscard]] int release();

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Serving ended with an I/O error: "accepting http connections: {}".
struct ServeError {
  OsError source;
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;
};

class Server {
 public:
  Server(Listener listener, std::shared_ptr<const http_router::Router> router, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] tl::expected<void, ServeError> serve(const task_kit::CancellationToken& stop);

  struct State;

 private:
  Listener listener_;
  std::shared_ptr<const http_router::Router> router_;
  Limits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace trelvon::http_server
