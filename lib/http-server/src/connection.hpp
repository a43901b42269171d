// What one connection thread needs, and the registry of open connections that `serve` stops.
#pragma once

#include <trelvon/http_server/server.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace trelvon::http_server {

struct Server::State {
  std::mutex mu;
  std::condition_variable all_closed;
  bool stopping = false;
  struct Entry {
    int fd;
    bool busy;
  };
  std::unordered_map<std::uint64_t, Entry> connections;
  std::uint64_t next_id = 0;

  // Marks the connection busy (a request in progress) or idle. Going idle while the server
  // stops answers false: the connection ends instead of waiting for another request.
  bool set_busy(std::uint64_t id, bool busy);
  [[nodiscard]] bool is_stopping();
  // Removes the connection, closes its socket and wakes `serve` when it was the last one.
  void finish(std::uint64_t id);
};

namespace detail {

struct Connection {
  std::shared_ptr<Server::State> state;
  std::uint64_t id;
  int fd;
  std::shared_ptr<const http_router::Router> router;
  Limits limits;
};

void serve_http1(Connection& c);
// `received`: the bytes read so far, starting with the connection preface.
void serve_h2(Connection& c, std::string received);

}  // namespace detail
}  // namespace trelvon::http_server
