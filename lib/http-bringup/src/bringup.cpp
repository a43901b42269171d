/*
 * Turns an address and a router into a listening HTTP server that runs as a spawned task. Binding,
 * reading the bound address and spawning happen in that order, and the first failure ends the call
 * with a StartError wrapped together with the task name. The listener, router and shutdown token
 * move into the task body, which builds the server there and returns what serving returns.
 */
#include <trelvon/http_bringup/bringup.hpp>

#include <trelvon/log/log.hpp>

#include <fmt/format.h>

namespace trelvon::http_bringup {
namespace {

const log::Logger logger{"trelvon_http_bringup"};

}  // namespace

std::string StartError::message() const {
  switch (kind) {
    case Kind::Bind:
      return fmt::format("bind http listener on {}: {}", bind_addr, source.message());
    case Kind::LocalAddr:
      return "read http listener local address: " + source.message();
    case Kind::Spawn:
      return "spawn http server task: " + source.message();
  }
  return "";
}

std::vector<std::string> StartError::causes() const {
  return {source.message()};
}

std::string StartError::debug() const {
  switch (kind) {
    case Kind::Bind:
      return fmt::format("Bind {{ bind_addr: {}, source: {} }}", bind_addr, source.debug());
    case Kind::LocalAddr:
      return fmt::format("LocalAddr({})", source.debug());
    case Kind::Spawn:
      return fmt::format("Spawn({})", source.debug());
  }
  return "";
}

std::string NamedStartError::message() const {
  return task_name + ": " + error.message();
}

// A failed bind gives two entries: the bind text without the task name, then the system's text
// alone.
std::vector<std::string> NamedStartError::causes() const {
  std::vector<std::string> out{error.message()};
  auto more = error.causes();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::string NamedStartError::debug() const {
  return fmt::format("NamedStartError {{ task_name: {:?}, error: {} }}", task_name, error.debug());
}

tl::expected<std::string, NamedStartError> start(
    managed_spawner::Spawn& spawner, const std::string& task_name, const env::SocketAddr& addr,
    http_router::Router router, task_kit::CancellationToken shutdown, http_server::Limits limits) {
  auto fail = [&](StartError e) {
    return tl::unexpected(NamedStartError{task_name, std::move(e)});
  };
  auto listener =
      http_server::Listener::bind(addr.ip, addr.port, addr.family == env::SocketAddr::Family::v6);
  if (!listener) return fail({StartError::Kind::Bind, addr.to_string(), listener.error()});
  // Must be read before the listener moves into the task; with port 0 configured, this holds the
  // port really chosen.
  auto local = listener->local_addr();
  if (!local) return fail({StartError::Kind::LocalAddr, "", local.error()});
  // The body moves its captured listener and router out, hence `mutable`, and so can run only
  // once.
  auto spawned = spawner.spawn(
      task_name, [listener = std::move(*listener),
                  router = std::make_shared<const http_router::Router>(std::move(router)), limits,
                  shutdown = std::move(shutdown)]() mutable {
        http_server::Server server(std::move(listener), std::move(router), limits);
        return server.serve(shutdown);
      });
  // Only the code of the spawner's error is kept, rewrapped so that all three kinds share one
  // source type.
  if (!spawned)
    return fail({StartError::Kind::Spawn, "", http_server::OsError{spawned.error().code}});
  logger.info("http server started", {{"task_name", task_name}, {"addr", *local}});
  return *local;
}

}  // namespace trelvon::http_bringup
