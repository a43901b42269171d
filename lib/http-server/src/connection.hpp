// What one connection thread needs, and the registry of open connections that `serve` watches
// and stops.
//
// A connection is either parked with the watcher (the thread of `serve`: no request in
// progress, the bytes of the next head gathered there without a thread of its own) or held by
// a thread (an HTTP/1.1 request being handled, or an HTTP/2 connection for its whole life). A
// thread hands an HTTP/1.1 connection back with `give_back` when its requests are answered.
#pragma once

#include "socket_io.hpp"

#include <trelvon/http_server/server.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace trelvon::http_server {

struct Server::State {
  std::mutex mu;
  std::condition_variable all_closed;
  bool stopping = false;
  struct Entry {
    int fd;
    bool held;      // by a thread (else parked with the watcher)
    bool busy;      // a request in progress
    bool evicted;   // shut to make room for a new client; its thread is ending it
    bool reserved;  // admitted beyond the limit, for one probe request
    detail::Clock::time_point idle_since;
    // Written by the connection's thread: the last progress of the response it writes.
    std::shared_ptr<detail::WriteProgress> progress;
    // Cancelled once the connection is closed under its thread (evicted, shut at the end of
    // the stop grace) or its client is seen gone: the request in progress is abandoned.
    task_kit::CancellationToken abandoned;
    bool h2 = false;  // speaks HTTP/2 (held by its thread for its life)
    // HTTP/2, between its thread's reads: the first frame of the oldest request not whole yet
    // (its stream not ended) and the last frame of any such request. None while every request
    // it sent came whole. Frames that ask nothing (PING, SETTINGS, WINDOW_UPDATE) are not heard.
    std::optional<detail::Clock::time_point> head_began{};
    detail::Clock::time_point head_heard{};
    // The client ended what it sends (a half-close is legal): the requests it sent before are
    // still answered, and the connection closes after the last. Only a reset abandons them.
    bool peer_ended = false;
    // While a thread handles its HTTP/1.1 request: the watcher saw bytes arrive (and stops
    // watching for more until the connection is handed back), and whether they were more
    // requests, still unread in the socket, rather than the end of the stream.
    bool input_seen = false;
    bool sent_behind = false;
  };
  std::unordered_map<std::uint64_t, Entry> connections;
  std::uint64_t next_id = 0;
  // Set by the watcher while it does not accept for want of descriptors: a connection that
  // closes clears it and wakes the watcher, since its descriptor is free again (or, when this
  // server holds more than its share, wakes the server short of them).
  std::atomic<bool> accept_paused{false};
  // Set by the watcher while requests wait for a thread: a connection's thread that ends wakes
  // it.
  std::atomic<bool> thread_wanted{false};
  // Set by the watcher while it rests after a refusal: a connection that frees a place (one
  // neither in the reserve nor given up already) wakes it, and the client next in the backlog
  // takes that place.
  std::atomic<bool> resting{false};

  // What the servers of this process know of each other's descriptors (the process has one
  // table for all): the connections this server holds, until when it counts as short of
  // descriptors (an accept failed for want of one: the instant on the steady clock, in
  // ticks), and whether it is short with none of its own to close (another server above its
  // share then closes one of its idle connections for it).
  std::atomic<std::size_t> held{0};
  std::atomic<detail::Clock::rep> short_until{0};
  std::atomic<bool> starving{false};

  // HTTP/2: the bytes all connections hold for requests and unsent responses, and the most
  // they held since memory was last handed back to the system.
  std::atomic<std::size_t> h2_held{0};
  std::atomic<std::size_t> h2_peak{0};
  // Adds to (or takes from) `h2_held`.
  void h2_account(std::ptrdiff_t delta);
  // On the thread of an HTTP/2 connection that ended, which held at most `held_most` at once:
  // hands the heap's free memory back to the system when that connection held much (it came
  // from this thread's heap, whose top no other thread can hand back), or once what all
  // connections hold fell well below a large peak.
  void h2_release_after_burst(std::size_t held_most);

  // Connections handed back by their threads, for the watcher to take up.
  struct Returned {
    std::uint64_t id;
    std::string buffer;  // bytes read past the last request: the start of the next head
    bool linger;         // answered and shut for writing: read and drop until the client closes
  };
  std::vector<Returned> returned;
  int wake_fd = -1;  // written to wake the watcher

  // HTTP/2: marks the connection busy (requests in progress).
  void set_busy(std::uint64_t id);
  // HTTP/2: the connection waits for frames with no request in progress. `answered`: when its
  // last answer was handed over or moved (its pending bytes were let out); `head_began` and
  // `head_heard` as in `Entry`. Answers false while the server stops: the connection ends
  // instead of waiting for another request.
  bool h2_waits(std::uint64_t id, detail::Clock::time_point answered,
                std::optional<detail::Clock::time_point> head_began,
                detail::Clock::time_point head_heard);
  [[nodiscard]] bool is_stopping();
  // Whether the connection's place was given to a newcomer (its thread ends it).
  [[nodiscard]] bool given_up(std::uint64_t id);
  // Whether the connection closes after the answer under way: the server stops, or its client
  // ended its side and `more` (another whole request read already) is false.
  [[nodiscard]] bool closes_after(std::uint64_t id, bool more);
  // Whether the client ended what it sends (seen by the watcher).
  [[nodiscard]] bool peer_ended(std::uint64_t id);
  // Removes the connection, closes its socket and wakes `serve` when it was the last one.
  void finish(std::uint64_t id);
  // Hands a thread's connection back to the watcher; once the server stops, closes it instead.
  void give_back(Returned r);
  void wake();

 private:
  // Called with `mu` held, after a connection's socket was closed; `place`: it held one of the
  // places (not one of the reserve, nor one given up for a newcomer already).
  void closed_locked(bool place);
};

namespace detail {

struct Connection {
  std::shared_ptr<Server::State> state;
  std::uint64_t id;
  int fd;
  std::shared_ptr<const http_router::Router> router;
  Limits limits;
  // Admitted beyond the connection limit: answers one probe request (any other is 503).
  bool reserved = false;
  std::shared_ptr<WriteProgress> progress;
  // HTTP/2: the most this connection held at once (unsent responses and heads).
  std::size_t held_most = 0;
  // Handed to each request (`Request::abandoned`): cancelled once the connection is closed.
  std::optional<task_kit::CancellationToken> abandoned;
};

// Whether the target's path (without its query) is one of the probe paths.
bool is_probe(const Limits& limits, std::string_view target);

// How a thread's turn with a connection ended (HTTP/2: close, or linger after the one answer
// of a reserve place).
enum class Http1End { close, idle, linger };

// `buffer` starts with a whole request head. Answers every whole head it holds, then hands the
// rest (part of the next head, or nothing) back in `buffer`.
Http1End serve_http1(Connection& c, std::string& buffer);
// `received`: the bytes read so far, starting with the connection preface.
Http1End serve_h2(Connection& c, std::string received);

}  // namespace detail
}  // namespace trelvon::http_server
