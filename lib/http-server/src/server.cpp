#include "connection.hpp"
#include "socket_io.hpp"

#include <trelvon/http_server/http1.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trelvon::http_server {
namespace {

const log::Logger logger{"trelvon_http_server"};

constexpr int listen_backlog = 1024;
// Bytes read per call.
constexpr std::size_t read_chunk = 16 * 1024;
// After the process ran out of descriptors, the pause before accepting again.
constexpr int accept_backoff_ms = 100;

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

bool preface_so_far(std::string_view buffer) {
  const auto n = std::min(buffer.size(), h2_preface.size());
  return buffer.substr(0, n) == h2_preface.substr(0, n);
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

bool Server::State::set_busy(std::uint64_t id, bool busy) {
  std::lock_guard lock(mu);
  auto it = connections.find(id);
  if (it != connections.end()) it->second.busy = busy;
  return busy || !stopping;
}

bool Server::State::is_stopping() {
  std::lock_guard lock(mu);
  return stopping;
}

void Server::State::finish(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = connections.find(id);
  if (it == connections.end()) return;
  ::close(it->second.fd);
  connections.erase(it);
  if (connections.empty()) all_closed.notify_all();
}

Server::Server(Listener listener, std::shared_ptr<const http_router::Router> router, Limits limits)
    : listener_(std::move(listener)),
      router_(std::move(router)),
      limits_(limits),
      state_(std::make_shared<State>()) {}

Server::~Server() = default;

tl::expected<void, ServeError> Server::serve(const task_kit::CancellationToken& stop) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return tl::unexpected(ServeError{OsError{errno}});
  tl::expected<void, ServeError> result;
  {
    task_kit::CancelCallback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof(one));
    });
    int backoff = -1;
    while (!stop.is_cancelled()) {
      pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(fds, 2, backoff);
      backoff = -1;
      if (stop.is_cancelled()) break;
      if (ready <= 0) continue;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          logger.warn("accepting http connections", {{"error", OsError{e}.message()}});
          backoff = accept_backoff_ms;
          continue;
        }
        result = tl::unexpected(ServeError{OsError{e}});
        break;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::uint64_t id = 0;
      {
        std::lock_guard lock(state_->mu);
        if (state_->connections.size() >= limits_.max_connections) {
          id = UINT64_MAX;
        } else {
          id = state_->next_id++;
          state_->connections.emplace(id, State::Entry{fd, false});
        }
      }
      if (id == UINT64_MAX) {
        static constexpr std::string_view busy =
            "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        [[maybe_unused]] auto n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      auto spawned = task_kit::spawn_detached(
          {"http conn"}, [c = detail::Connection{state_, id, fd, router_, limits_}]() mutable {
            try {
              detail::serve_http1(c);
            } catch (const std::exception& e) {
              logger.error("http connection failed", {{"error", std::string(e.what())}});
            } catch (...) {
              logger.error("http connection failed", {{"error", "unknown exception"}});
            }
            c.state->finish(c.id);
          });
      if (!spawned) {
        logger.warn("http connection refused", {{"error", spawned.error().message()}});
        state_->finish(id);
      }
    }
  }
  ::close(wake);
  ::close(listener_.release());

  // Stop: idle connections end now, busy ones after their request; the rest after the grace.
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  for (auto& [id, entry] : state_->connections) {
    if (!entry.busy) ::shutdown(entry.fd, SHUT_RD);
  }
  const bool closed = state_->all_closed.wait_for(lock, limits_.stop_grace,
                                                  [&] { return state_->connections.empty(); });
  if (!closed) {
    logger.warn("closing http connections still open after the stop grace",
                {{"connections", state_->connections.size()}});
    for (auto& [id, entry] : state_->connections) ::shutdown(entry.fd, SHUT_RDWR);
    state_->all_closed.wait(lock, [&] { return state_->connections.empty(); });
  }
  return result;
}

namespace detail {

void serve_http1(Connection& c) {
  std::string buffer;
  while (true) {
    // Wait for a whole head; the first byte starts the head's clock.
    auto deadline = Clock::now() + c.limits.idle_timeout;
    bool started = false;
    std::optional<std::size_t> end;
    while (true) {
      if (!buffer.empty() && preface_so_far(buffer)) {
        if (buffer.size() >= h2_preface.size()) return serve_h2(c, std::move(buffer));
      } else {
        end = head_end(buffer);
        if (end) break;
      }
      if (buffer.size() > c.limits.max_head_bytes) {
        const auto r = http_router::Response::text(431, "request head too large");
        write_all(c.fd, response_head(r, r.body.size(), true) + r.body,
                  Clock::now() + c.limits.write_timeout);
        return;
      }
      if (!started && !buffer.empty()) {
        started = true;
        deadline = Clock::now() + c.limits.head_timeout;
      }
      const auto read = read_some(c.fd, buffer, read_chunk, deadline);
      if (read == ReadOutcome::data) continue;
      if (read == ReadOutcome::timeout && started) {
        const auto r = http_router::Response::empty(408);
        write_all(c.fd, response_head(r, 0, true), Clock::now() + c.limits.write_timeout);
      }
      return;
    }
    if (*end > c.limits.max_head_bytes) {
      const auto r = http_router::Response::text(431, "request head too large");
      write_all(c.fd, response_head(r, r.body.size(), true) + r.body,
                Clock::now() + c.limits.write_timeout);
      return;
    }
    c.state->set_busy(c.id, true);
    auto head = parse_head(std::string_view(buffer).substr(0, *end), c.limits.max_header_fields);
    buffer.erase(0, *end);
    if (!head) {
      const auto r = http_router::Response::text(head.error().status, head.error().reason);
      write_all(c.fd, response_head(r, r.body.size(), true) + r.body,
                Clock::now() + c.limits.write_timeout);
      return;
    }
    const auto request = http_router::Request::make(
        std::move(head->method), std::move(head->target), std::move(head->headers));
    const http_router::Response response = c.router->handle(request);
    const bool close = !head->keep_alive || c.state->is_stopping();
    std::string out = response_head(response, response.body.size(), close);
    const bool bodiless =
        request.method == "HEAD" || response.status == 204 || response.status == 304;
    if (!bodiless) out += response.body;
    if (!write_all(c.fd, out, Clock::now() + c.limits.write_timeout) || close) return;
    if (!c.state->set_busy(c.id, false)) return;
  }
}

}  // namespace detail
}  // namespace trelvon::http_server
