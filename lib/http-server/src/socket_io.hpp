// Blocking socket reads and writes bounded by a deadline (poll, then a non-waiting call).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace trelvon::http_server::detail {

using Clock = std::chrono::steady_clock;

enum class ReadOutcome { data, eof, timeout, error };

// Appends what arrives (at most `max` bytes) to `buffer`.
ReadOutcome read_some(int fd, std::string& buffer, std::size_t max, Clock::time_point deadline);

// Writes all of `data`; false when the peer is gone or the deadline passed.
bool write_all(int fd, std::string_view data, Clock::time_point deadline);
// Writes `head` then `body` as one stream (gathered, so a large body is never copied behind
// its head).
bool write_all(int fd, std::string_view head, std::string_view body, Clock::time_point deadline);

}  // namespace trelvon::http_server::detail
