// The route group "/observability-state" over the observability read store.
//
//   http_api::ApiRouter api;
//   api.merge(api_observability_state_http::router(read_store));
//   // GET /observability-state/instances, /observability-state/instances/{vm_id}
//
// Handlers keep no state of their own. A path or query that cannot be read answers 400 with a
// plain-text reason and reads nothing; a get that finds no row answers 404 with an empty body;
// a failed read logs at ERROR (target the route's module, field `error`) and answers 500.
#pragma once

#include <trelvon/http_api/api_router.hpp>
#include <trelvon/observability_store_postgres/store.hpp>

#include <memory>

namespace trelvon::api_observability_state_http {

using observability_store_postgres::Store;

namespace list_instances {
[[nodiscard]] http_api::Operation docs(http_api_types::Schemas& schemas);
[[nodiscard]] http_router::Response handler(const Store& store,
                                            const http_router::Request& request);
[[nodiscard]] http_api::ApiRouter router(std::shared_ptr<const Store> store);
}  // namespace list_instances

namespace get_instance {
[[nodiscard]] http_api::Operation docs(http_api_types::Schemas& schemas);
[[nodiscard]] http_router::Response handler(const Store& store,
                                            const http_router::Request& request);
[[nodiscard]] http_api::ApiRouter router(std::shared_ptr<const Store> store);
}  // namespace get_instance

// Both routes, merged in that order and nested at "/observability-state".
[[nodiscard]] http_api::ApiRouter router(const Store& store);

}  // namespace trelvon::api_observability_state_http
