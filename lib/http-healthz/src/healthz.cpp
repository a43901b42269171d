/*
 * Builds a router with one route whose handler ignores the request and answers a fixed JSON
 * status.
 */
#include <trelvon/http_healthz/healthz.hpp>

namespace trelvon::http_healthz {

http_router::Router router() {
  http_router::Router r;
  r.get("/healthz", [](const http_router::Request&) {
    const HealthResponse health{"ok"};
    return http_router::Response::json(200, nlohmann::ordered_json{{"status", health.status}});
  });
  return r;
}

}  // namespace trelvon::http_healthz
