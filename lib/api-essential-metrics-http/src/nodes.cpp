/*
 * Serves stored node samples as JSON over two GET routes and describes those routes for the API
 * document. Each handler holds its own store handle, runs one read per request, turns every stored
 * row into a `NodeSample` with `node_sample`, and lets the `to_json` functions write it. Medians
 * are not read from the store: `quantile` works them out from the cumulative counts during that
 * conversion. The schemas are written by hand beside the serializers, so a field added, renamed or
 * made nullable has to change in the struct, its `schema`, `to_json` and `node_sample` together.
 */
#include <trelvon/api_essential_metrics_http/nodes.hpp>

#include <trelvon/http_api_types/query.hpp>
#include <trelvon/log/log.hpp>

#include <fmt/format.h>

namespace trelvon::api_essential_metrics_http {
namespace {

namespace query = observability_store_postgres::essential_metrics::query;
using http_router::Request;
using http_router::Response;
using nlohmann::ordered_json;

const log::Logger latest_logger{"trelvon_api_essential_metrics_http::nodes::latest"};
const log::Logger series_logger{"trelvon_api_essential_metrics_http::nodes::series"};

// Goes into the API document only, as the text of both routes' 500 answer. The answer itself has
// no body, and the store's own message goes to the log.
constexpr const char* read_failed = "The samples could not be read from the store.";

// Starts from an explicit array so that no rows serialize as `[]`; a default-constructed JSON
// value would be `null`. Rows keep the order the store gave them, which the series route documents
// as ascending by time.
ordered_json samples_json(const std::vector<query::StoredSample>& stored) {
  ordered_json out = ordered_json::array();
  for (const auto& s : stored) out.push_back(nodes::common::node_sample(s));
  return out;
}

ordered_json uint_schema(const char* description) {
  return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}, {"description", description}};
}

// Takes the schema by value, so one `timestamp` or `histogram` reference can be described several
// times with different texts. For example, `{"$ref": X}` becomes `{"allOf": [{"$ref": X}],
// "description": …}`, while an inline schema gets the key directly.
ordered_json described(ordered_json schema, const char* description) {
  if (schema.contains("$ref")) {
    // A reference carries no siblings in older viewers; wrap it.
    return {{"allOf", ordered_json::array({std::move(schema)})}, {"description", description}};
  }
  // Replaces a description the inline schema may already carry, so the field's own text wins over
  // the type's.
  schema["description"] = description;
  return schema;
}

}  // namespace

// Builds the path from the inside out: "/latest" is nested under "/nodes" and then under
// "/essential-metrics", giving "/essential-metrics/nodes/latest".
http_api::ApiRouter router(observability_store_postgres::Store store) {
  http_api::ApiRouter nodes_router;
  nodes_router.merge(nodes::router(store));
  // The store is moved here because this is its last use; the merge above has to copy it, so the
  // two lines cannot trade places as they stand.
  nodes_router.merge(nodes::series::router(std::move(store)));
  http_api::ApiRouter by_node;
  by_node.nest("/nodes", std::move(nodes_router));
  http_api::ApiRouter out;
  out.nest("/essential-metrics", std::move(by_node));
  return out;
}

namespace nodes {

http_api::ApiRouter router(observability_store_postgres::Store store) {
  http_api::ApiRouter r;
  auto& schemas = r.schemas();
  r.get(
      "/latest",
      http_api::Operation{.summary = "Every node's most recent sample.",
                          .description = "One sample per node, in no particular node order.",
                          .parameters = {},
                          .responses = {http_api::json_response(
                                            200, "Every node's most recent sample.",
                                            http_api::array_of(schemas.ref<common::NodeSample>())),
                                        http_api::empty_response(500, read_failed)}},
      [store = std::move(store)](const Request&) {
        auto stored = query::latest(store);
        if (!stored) {
          latest_logger.error("failed to read the latest node samples",
                              {{"error", stored.error().message()}});
          return Response::empty(500);
        }
        // A store without samples is not an error: the answer is 200 with an empty array.
        return Response::json(200, samples_json(*stored));
      });
  return r;
}

namespace common {

// Finds the first bucket whose cumulative count reaches the wanted rank and assumes its
// observations are spread evenly across it. With bounds {1, 2}, counts {2, 6, 8} and q = 0.5, the
// rank is 4; the first bucket holds only 2, the second reaches 6, so the result is 1 + (2 - 1) *
// (4 - 2) / (6 - 2) = 1.5.
std::optional<double> quantile(std::span<const double> bounds,
                               std::span<const std::uint64_t> counts, double q) {
  // Keeps every index below in range, and makes `back()` valid even with no bounds, since `counts`
  // then has exactly one entry.
  if (counts.size() != bounds.size() + 1) return std::nullopt;
  const std::uint64_t total = counts.back();
  if (total == 0) return std::nullopt;
  // The rank stays fractional: 5 observations at q = 0.5 give 2.5, not a whole observation.
  const double rank = q * static_cast<double>(total);
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // Skipping every count below the rank means the previous count is smaller than the rank and
    // this one is not, so the divisor below is positive and empty buckets are never chosen. In the
    // first bucket this relies on q being above 0.
    if (static_cast<double>(counts[i]) < rank) continue;
    // The first bucket has no bound below it and is taken to start at 0, which suits durations.
    const double lower_bound = i == 0 ? 0.0 : bounds[i - 1];
    const double lower_count = i == 0 ? 0.0 : static_cast<double>(counts[i - 1]);
    const double upper_count = static_cast<double>(counts[i]);
    return lower_bound +
           (bounds[i] - lower_bound) * (rank - lower_count) / (upper_count - lower_count);
  }
  // The rank lies among the observations above the last bound, where there is no upper edge to
  // interpolate towards. With bounds {1, 2}, counts {0, 1, 4} and q = 0.5, the rank is 2 but the
  // last bound reaches only 1.
  return std::nullopt;
}

// `p50` is both required and nullable: `to_json` writes the key even when there is no median.
ordered_json Histogram::schema(http_api_types::Schemas&) {
  return {
      {"type", "object"},
      {"description",
       "A distribution over bucket boundaries, as served on the wire.\n\nThe bounds travel with "
       "the counts so a reader needs nothing else to\nmake sense of them, and `p50` is "
       "interpolated here rather than by the\nreader — after any aggregation, which is the "
       "point of shipping counts\nrather than a median."},
      {"required", {"bounds", "counts", "sum", "p50"}},
      {"properties",
       {{"bounds",
         {{"type", "array"},
          {"items", {{"type", "number"}, {"format", "double"}}},
          {"description", "Upper bound of each bucket, in seconds, ascending."}}},
        {"counts",
         {{"type", "array"},
          {"items", {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}}},
          {"description",
           "Observations at or below each corresponding bound, then the\ntotal — one more entry "
           "than there are bounds."}}},
        {"sum",
         {{"type", "number"},
          {"format", "double"},
          {"description", "The observed values added together, for deriving a mean."}}},
        {"p50",
         {{"type", ordered_json::array({"number", "null"})},
          {"format", "double"},
          {"description",
           "The interpolated median; null when nothing was observed, or when\nthe median falls "
           "above the last bound."}}}}}};
}

// Every property is listed as required, `last_action_completed_at` included, because `to_json`
// writes null for a missing time instead of leaving the key out.
ordered_json NodeSample::schema(http_api_types::Schemas& schemas) {
  const auto timestamp = schemas.ref<Timestamp>();
  const auto histogram = schemas.ref<Histogram>();
  return {
      {"type", "object"},
      {"description", "One node's essential numbers at one instant, as served on the wire."},
      {"required",
       {"node_id", "sampled_at", "worker_pool_size", "max_in_flight_actions", "in_flight_actions",
        "queued_action_dispatches", "driven_vm_runtimes", "actions_completed_total",
        "last_action_completed_at", "action_dequeue_seconds", "action_handling_seconds",
        "essential_metrics_dropped_total", "observability_events_dropped_total"}},
      {"properties",
       {{"node_id",
         described(schemas.ref<NodeId>(), "The sampling node's id: one identity per node boot.")},
        {"sampled_at", described(timestamp, "When the sample was taken.")},
        {"worker_pool_size", uint_schema("Worker processes in the pool.")},
        {"max_in_flight_actions",
         uint_schema("The most actions the pool can have in flight at once.")},
        {"in_flight_actions", uint_schema("Actions currently in flight.")},
        {"queued_action_dispatches",
         uint_schema("Action dispatches accepted into the worker pool's dispatch queue\nand not "
                     "yet taken by its launch loop.")},
        {"driven_vm_runtimes", uint_schema("Workflow VM runtimes the node currently drives.")},
        {"actions_completed_total", uint_schema("Actions completed since node start.")},
        {"last_action_completed_at",
         described(http_api_types::nullable(timestamp),
                   "When the node last completed an action; null before the first\ncompletion.")},
        {"action_dequeue_seconds",
         described(histogram,
                   "How long actions waited to be dequeued, over the interval this\nsample "
                   "covers.")},
        {"action_handling_seconds",
         described(histogram,
                   "How long actions took to handle, over the interval this sample\ncovers.")},
        {"essential_metrics_dropped_total",
         uint_schema("Samples the essential-metrics pipeline itself dropped on its own\nlossy "
                     "path since node start.")},
        {"observability_events_dropped_total",
         uint_schema("Observability events the node's observability-events pipeline\ndropped on "
                     "its lossy path since node start.")}}}};
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order of the keys
// on the wire.
void to_json(ordered_json& j, const Histogram& h) {
  j = ordered_json::object();
  j["bounds"] = h.bounds;
  j["counts"] = h.counts;
  j["sum"] = h.sum;
  // Both branches are wrapped because the conditional operator needs one common type for a number
  // and null.
  j["p50"] = h.p50 ? ordered_json(*h.p50) : ordered_json(nullptr);
}

void to_json(ordered_json& j, const NodeSample& s) {
  j = ordered_json::object();
  j["node_id"] = s.node_id;
  j["sampled_at"] = s.sampled_at;
  j["worker_pool_size"] = s.worker_pool_size;
  j["max_in_flight_actions"] = s.max_in_flight_actions;
  j["in_flight_actions"] = s.in_flight_actions;
  j["queued_action_dispatches"] = s.queued_action_dispatches;
  j["driven_vm_runtimes"] = s.driven_vm_runtimes;
  j["actions_completed_total"] = s.actions_completed_total;
  j["last_action_completed_at"] = s.last_action_completed_at
                                      ? ordered_json(*s.last_action_completed_at)
                                      : ordered_json(nullptr);
  j["action_dequeue_seconds"] = s.action_dequeue_seconds;
  j["action_handling_seconds"] = s.action_handling_seconds;
  j["essential_metrics_dropped_total"] = s.essential_metrics_dropped_total;
  j["observability_events_dropped_total"] = s.observability_events_dropped_total;
}

namespace {

// Pairs stored counts with the bounds compiled in here, so editing a bound also changes how counts
// already in the store are read. Counts of a length that does not fit the bounds are passed on as
// they are, with no median.
Histogram histogram(std::span<const double> bounds, const query::StoredHistogram& stored) {
  return Histogram{std::vector<double>(bounds.begin(), bounds.end()), stored.counts, stored.sum,
                   quantile(bounds, stored.counts, 0.5)};
}

}  // namespace

NodeSample node_sample(const query::StoredSample& s) {
  // Only the id and the time are set here; the remaining fields start from their defaults in the
  // struct and are filled one by one below.
  NodeSample out{.node_id = NodeId{s.node_id}, .sampled_at = Timestamp{s.sampled_at}};
  out.worker_pool_size = s.worker_pool_size;
  out.max_in_flight_actions = s.max_in_flight_actions;
  out.in_flight_actions = s.in_flight_actions;
  out.queued_action_dispatches = s.queued_action_dispatches;
  out.driven_vm_runtimes = s.driven_vm_runtimes;
  out.actions_completed_total = s.actions_completed_total;
  // Left empty when the node has completed no action, which `to_json` turns into null.
  if (s.last_action_completed_at)
    out.last_action_completed_at = Timestamp{*s.last_action_completed_at};
  // Each histogram needs its own bounds: 10 bounds go with 11 counts here, and 12 with 13 on the
  // next line.
  out.action_dequeue_seconds = histogram(action_dequeue_bounds, s.action_dequeue_seconds);
  out.action_handling_seconds = histogram(action_handling_bounds, s.action_handling_seconds);
  out.essential_metrics_dropped_total = s.essential_metrics_dropped_total;
  out.observability_events_dropped_total = s.observability_events_dropped_total;
  return out;
}

}  // namespace common

namespace series {

http_api::ApiRouter router(observability_store_postgres::Store store) {
  http_api::ApiRouter r;
  auto& schemas = r.schemas();
  schemas.add(
      "SeriesPath",
      {{"type", "object"},
       {"description", "Path parameters of a series read."},
       {"required", {"node_id"}},
       {"properties", {{"node_id", described(schemas.ref<common::NodeId>(), "The node's id.")}}}});
  const auto timestamp = schemas.ref<common::Timestamp>();
  const auto seconds = schemas.ref<http_api_types::nonzero_seconds::NonZeroSeconds>();
  // The three query names appear here, in the operation's parameters and in the handler's `parse`
  // call; a rename has to reach all three.
  schemas.add(
      "SeriesQuery",
      {{"type", "object"},
       {"description", "Query parameters of a series read."},
       {"required", {"from", "to", "bucket_seconds"}},
       {"properties",
        {{"from", described(timestamp, "Inclusive start of the time range.")},
         {"to", described(timestamp, "Exclusive end of the time range.")},
         {"bucket_seconds",
          described(seconds,
                    "Bucket width in seconds; samples within one bucket are\naggregated.")}}}});
  r.get(
      "/{node_id}/series",
      http_api::Operation{
          .summary = "One node's samples over a time range, bucketed.",
          .description =
              "One sample per non-empty bucket, ascending by time: `sampled_at` is the bucket's "
              "start, the gauges are the bucket's rounded averages, the totals and the last "
              "completion time are its maximums, and the histograms add up. Buckets are laid "
              "from `from`; the last one ends at `to` and can be shorter than `bucket_seconds`.",
          .parameters = {{"node_id", "path", true, "The node's id.", schemas.ref<common::NodeId>()},
                         {"from", "query", true, "Inclusive start of the time range.", timestamp},
                         {"to", "query", true, "Exclusive end of the time range.", timestamp},
                         {"bucket_seconds", "query", true,
                          "Bucket width in seconds; samples within one bucket are\naggregated.",
                          seconds}},
          .responses = {http_api::json_response(
                            200, "One node's samples over a time range, bucketed.",
                            http_api::array_of(schemas.ref<common::NodeSample>())),
                        http_api::text_response(
                            400, "A parameter could not be read; the reason, as text."),
                        http_api::empty_response(500, read_failed)}},
      [store = std::move(store)](const Request& request) {
        // The path is checked before the query, so a request with both wrong is told about the
        // node id only.
        auto node = http_api_types::query::path_param<common::NodeId>(request, "node_id");
        if (!node) return node.error().response();
        // `parse` fills these fields, and they are read only after it has succeeded.
        SeriesQuery q;
        auto read = http_api_types::query::parse(
            request.query, {http_api_types::query::required("from", q.from),
                            http_api_types::query::required("to", q.to),
                            http_api_types::query::required("bucket_seconds", q.bucket_seconds)});
        if (!read) return read.error().response();
        // At the cap, 9,223,372,036,854 seconds make 9,223,372,036,854,000,000 microseconds, just
        // under 2^63-1; one second more would exceed it. Checking here turns an oversized width
        // into a 400 with a reason, not a failed statement and a 500.
        if (q.bucket_seconds.seconds > max_bucket_seconds) {
          return http_api_types::query::QueryRejection{
              fmt::format("bucket_seconds must be at most {}, got {}", max_bucket_seconds,
                          q.bucket_seconds.seconds)}
              .response();
        }
        // The conversion to `double` loses nothing: the cap checked above is far below 2^53, up to
        // which every whole number is exact.
        auto stored = query::series(store, node->id, q.from.at, q.to.at,
                                    static_cast<double>(q.bucket_seconds.seconds));
        if (!stored) {
          series_logger.error("failed to read a node's sample series",
                              {{"error", stored.error().message()}});
          return Response::empty(500);
        }
        return Response::json(200, samples_json(*stored));
      });
  return r;
}

}  // namespace series
}  // namespace nodes
}  // namespace trelvon::api_essential_metrics_http
