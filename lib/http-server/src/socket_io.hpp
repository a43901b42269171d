// Blocking socket reads and writes bounded by a deadline (poll, then a non-waiting call).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::http_server::detail {

using Clock = std::chrono::steady_clock;

enum class ReadOutcome { data, eof, timeout, error };

// Where a writer shows how its write goes, for whoever must pick a connection to close: the
// steady-clock instant (ticks) of the last byte that left, or 0 while no write is under way.
struct WriteProgress {
  std::atomic<Clock::rep> last{0};
  // Set while the request in progress has another whole request sent behind it (HTTP/1.1
  // pipelining): with earlier answers still unsent, its client reads none of them.
  std::atomic<bool> pipelined{false};
  // The steady-clock instant (ticks) the HTTP/1.1 request in progress was taken up, 0 between
  // requests.
  std::atomic<Clock::rep> request_since{0};
  // Set once an answer was written on the connection.
  std::atomic<bool> answered{false};
  // How long the write under way has sent nothing; zero when none is under way.
  [[nodiscard]] Clock::duration stalled(Clock::time_point now) const;
  // How long the request in progress has been handled without a byte of its answer written
  // (waiting for the database, say); zero when none is, or its answer is being written.
  [[nodiscard]] Clock::duration unanswered(Clock::time_point now) const;
};

// The bytes written to the socket that have not left it yet: beyond what its peer's receive
// window lets out (0 when unknown).
int unsent_bytes(int fd);
// The bytes received on the socket that nobody has read yet (0 when unknown).
int unread_bytes(int fd);

// Appends what arrives (at most `max` bytes) to `buffer`.
ReadOutcome read_some(int fd, std::string& buffer, std::size_t max, Clock::time_point deadline);

// Writes all of `data`; false when the peer is gone or the deadline passed. `progress`, when
// given, follows the write.
bool write_all(int fd, std::string_view data, Clock::time_point deadline,
               WriteProgress* progress = nullptr);
// Writes `head` then `body` as one stream (gathered, so a large body is never copied behind
// its head).
bool write_all(int fd, std::string_view head, std::string_view body, Clock::time_point deadline,
               WriteProgress* progress = nullptr);

}  // namespace trelvon::http_server::detail
