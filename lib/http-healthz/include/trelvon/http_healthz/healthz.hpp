// The health route of the node's main HTTP server.
//
//   top.merge(http_healthz::router());   // GET /healthz -> 200 {"status":"ok"}
//
// Answers without touching any other component; any thread.
#pragma once

#include <trelvon/http_router/router.hpp>

#include <string>

namespace trelvon::http_healthz {

struct HealthResponse {
  std::string status;
};

[[nodiscard]] http_router::Router router();

}  // namespace trelvon::http_healthz
