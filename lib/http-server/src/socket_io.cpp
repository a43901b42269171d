/*
 * Moves bytes over a socket with poll followed by a non-waiting send or recv, so the waiting is
 * limited by a deadline and not by the peer. Writes stamp a shared atomic clock value as bytes
 * leave and reset it to 0 at the end, whether they succeed or fail. The elapsed-time queries read
 * those stamps, and two ioctl helpers report what the kernel still holds in each direction.
 */
#include "socket_io.hpp"

#include <algorithm>
#include <cerrno>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace trelvon::http_server::detail {
namespace {

// Milliseconds until the deadline, rounded up, for poll; 0 when it passed.
int poll_timeout(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding down would turn 0.4 ms into 0 and make the caller spin until the deadline; rounding
  // up gives 1.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the count within int; a longer wait takes several rounds of wait_for.
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// Waits for `events`; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // A passed deadline gives timeout 0, so the socket is still polled once and a ready one still
    // returns true.
    const int timeout = poll_timeout(deadline);
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the call itself reports the error
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

// Marks a write under way (or a byte of it sent) now, and the write's end.
void mark_progress(WriteProgress* progress) {
  if (progress != nullptr) progress->last.store(Clock::now().time_since_epoch().count());
}
void mark_done(WriteProgress* progress) {
  if (progress != nullptr) progress->last.store(0);
}

bool write_bytes(int fd, std::string_view data, Clock::time_point deadline,
                 WriteProgress* progress) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      mark_progress(progress);
      continue;
    }
    // The socket can be full again despite poll, so go back to waiting under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return false;
  }
  return true;
}

}  // namespace

Clock::duration WriteProgress::stalled(Clock::time_point now) const {
  const auto at = last.load();
  if (at == 0) return Clock::duration::zero();
  // Clamped because `now` may have been taken before another thread stored a newer stamp.
  return std::max(Clock::duration::zero(), now - Clock::time_point(Clock::duration(at)));
}

Clock::duration WriteProgress::unanswered(Clock::time_point now) const {
  const auto since = request_since.load();
  // A nonzero `last` means a write is under way, which stalled() measures instead.
  if (since == 0 || last.load() != 0) return Clock::duration::zero();
  return std::max(Clock::duration::zero(), now - Clock::time_point(Clock::duration(since)));
}

ReadOutcome read_some(int fd, std::string& buffer, std::size_t max, Clock::time_point deadline) {
  while (true) {
    if (!wait_for(fd, POLLIN, deadline)) return ReadOutcome::timeout;
    const std::size_t old = buffer.size();
    // Grows the buffer for recv to fill in place; each path below trims it back to the bytes
    // received. `max` must be above 0, as a zero-length recv returns 0 and would read as eof.
    buffer.resize(old + max);
    const ssize_t n = ::recv(fd, buffer.data() + old, max, MSG_DONTWAIT);
    if (n > 0) {
      buffer.resize(old + static_cast<std::size_t>(n));
      return ReadOutcome::data;
    }
    buffer.resize(old);
    if (n == 0) return ReadOutcome::eof;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return ReadOutcome::error;
  }
}

int unsent_bytes(int fd) {
  int n = 0;
  // Counts only bytes not yet sent, leaving out those sent but not acknowledged.
  if (::ioctl(fd, SIOCOUTQNSD, &n) != 0) return 0;
  return n;
}

int unread_bytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline, WriteProgress* progress) {
  // Stamped before the first byte so that a write blocked from the start counts as stalled.
  mark_progress(progress);
  const bool done = write_bytes(fd, data, deadline, progress);
  mark_done(progress);
  return done;
}

bool write_all(int fd, std::string_view head, std::string_view body, Clock::time_point deadline,
               WriteProgress* progress) {
  mark_progress(progress);
  bool done = true;
  while (!head.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) {
      done = false;
      break;
    }
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      auto sent = static_cast<std::size_t>(n);
      const auto from_head = std::min(sent, head.size());
      head.remove_prefix(from_head);
      // With a 100-byte head, n = 300 drops the head and 200 body bytes; n = 60 leaves 40 head
      // bytes and the whole body.
      body.remove_prefix(sent - from_head);
      mark_progress(progress);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    done = false;
    break;
  }
  // Sends what is left of the body once the head is gone; an empty body succeeds at once.
  if (done) done = write_bytes(fd, body, deadline, progress);
  mark_done(progress);
  return done;
}

}  // namespace trelvon::http_server::detail
