// The route group "/observability-events" over the observability read store.
//
//   http_api::ApiRouter api;
//   api.merge(api_observability_events_http::router(read_store));
//   // GET /observability-events, /observability-events/nodes/{node_id}/tail,
//   //     /observability-events/vms/{vm_id}/timeline
//
// Handlers keep no state of their own: concurrent requests share the store's read pool. A
// path or query that cannot be read answers 400 with a plain-text reason and reads nothing; a
// failed read logs at ERROR (target the route's module, field `error`, the failure's debug
// form) and answers 500 with an empty body.
#pragma once

#include <trelvon/http_api/api_router.hpp>
#include <trelvon/observability_store_postgres/store.hpp>

namespace trelvon::api_observability_events_http {

using observability_store_postgres::Store;

namespace list_events {
[[nodiscard]] http_api::Operation docs(http_api_types::Schemas& schemas);
[[nodiscard]] http_router::Response handler(const Store& store,
                                            const http_router::Request& request);
[[nodiscard]] http_api::ApiRouter router(std::shared_ptr<const Store> store);
}  // namespace list_events

namespace tail {
[[nodiscard]] http_api::Operation docs(http_api_types::Schemas& schemas);
[[nodiscard]] http_router::Response handler(const Store& store,
                                            const http_router::Request& request);
[[nodiscard]] http_api::ApiRouter router(std::shared_ptr<const Store> store);
}  // namespace tail

namespace vm_timeline {
[[nodiscard]] http_api::Operation docs(http_api_types::Schemas& schemas);
[[nodiscard]] http_router::Response handler(const Store& store,
                                            const http_router::Request& request);
[[nodiscard]] http_api::ApiRouter router(std::shared_ptr<const Store> store);
}  // namespace vm_timeline

// The three routes, merged in that order and nested at "/observability-events".
[[nodiscard]] http_api::ApiRouter router(const Store& store);

}  // namespace trelvon::api_observability_events_http
