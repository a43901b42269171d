// The essential-metrics API: every node's newest sample and one node's bucketed series.
//
//   http_api::ApiRouter api;
//   api.merge(api_essential_metrics_http::router(read_store));
//   // GET /essential-metrics/nodes/latest
//   // GET /essential-metrics/nodes/{node_id}/series?from=…&to=…&bucket_seconds=…
//
// Each request runs one statement on the store's pool on the serving thread. A refused path
// or query answers 400 with its text before the store is touched; a store or decoding failure
// is logged at ERROR ("failed to read the latest node samples" / "failed to read a node's
// sample series", field `error`) and answered 500 with an empty body.
#pragma once

#include <trelvon/http_api/api_router.hpp>
#include <trelvon/http_api_types/nonzero_seconds.hpp>
#include <trelvon/http_api_types/timestamp.hpp>
#include <trelvon/http_api_types/uuid_id.hpp>
#include <trelvon/observability_store_postgres/essential_metrics_query.hpp>

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace trelvon::api_essential_metrics_http {

// The routes under "/essential-metrics" and then "/nodes".
[[nodiscard]] http_api::ApiRouter router(observability_store_postgres::Store store);

namespace nodes {

// "/latest"
[[nodiscard]] http_api::ApiRouter router(observability_store_postgres::Store store);

namespace common {

using http_api_types::timestamp::Timestamp;
using NodeId = http_api_types::uuid_id::UuidId<ids::NodeTag>;

// The upper bounds, in seconds, of the two histograms the sampler keeps.
inline constexpr std::array<double, 10> action_dequeue_bounds = {
    0.00001, 0.00003, 0.0001, 0.0003, 0.001, 0.003, 0.01, 0.03, 0.1, 1};
inline constexpr std::array<double, 12> action_handling_bounds = {0.05, 0.1, 0.25, 0.5, 1,  2.5,
                                                                  5,    10,  30,   45,  60, 300};

// The value at quantile q in (0, 1] of cumulative `counts` (one more than `bounds`),
// interpolated within its bucket; none when nothing was observed or when it falls above the
// last bound.
[[nodiscard]] std::optional<double> quantile(std::span<const double> bounds,
                                             std::span<const std::uint64_t> counts, double q);

struct Histogram {
  std::vector<double> bounds{};
  std::vector<std::uint64_t> counts{};
  double sum = 0;
  std::optional<double> p50{};

  static std::string schema_name() { return "Histogram"; }
  static nlohmann::ordered_json schema(http_api_types::Schemas& schemas);
};

struct NodeSample {
  NodeId node_id;
  Timestamp sampled_at;
  std::uint64_t worker_pool_size = 0;
  std::uint64_t max_in_flight_actions = 0;
  std::uint64_t in_flight_actions = 0;
  std::uint64_t queued_action_dispatches = 0;
  std::uint64_t driven_vm_runtimes = 0;
  std::uint64_t actions_completed_total = 0;
  std::optional<Timestamp> last_action_completed_at{};
  Histogram action_dequeue_seconds{};
  Histogram action_handling_seconds{};
  std::uint64_t essential_metrics_dropped_total = 0;
  std::uint64_t observability_events_dropped_total = 0;

  static std::string schema_name() { return "NodeSample"; }
  static nlohmann::ordered_json schema(http_api_types::Schemas& schemas);
};

void to_json(nlohmann::ordered_json& j, const Histogram& h);
void to_json(nlohmann::ordered_json& j, const NodeSample& s);

// A stored sample on the wire: its figures, the histograms with their bounds and medians.
[[nodiscard]] NodeSample node_sample(
    const observability_store_postgres::essential_metrics::query::StoredSample& stored);

}  // namespace common

namespace series {

// The most seconds a bucket may span: PostgreSQL intervals hold 2^63-1 microseconds.
inline constexpr std::uint64_t max_bucket_seconds = 9'223'372'036'854;

struct SeriesQuery {
  common::Timestamp from;
  common::Timestamp to;
  http_api_types::nonzero_seconds::NonZeroSeconds bucket_seconds;
};

// "/{node_id}/series"
[[nodiscard]] http_api::ApiRouter router(observability_store_postgres::Store store);

}  // namespace series
}  // namespace nodes
}  // namespace trelvon::api_essential_metrics_http
