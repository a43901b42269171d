// Reading the stored node samples of `essential_metrics_node_samples`.
//
//   auto latest = essential_metrics::query::latest(read_store);        // one per node
//   auto series = essential_metrics::query::series(read_store, node_id, from, to, 60.0);
//
// Rows are decoded by column name; a negative figure or a count array of the wrong length
// fails the whole read with the client's decode error ("decoding the result: {}") around
// "{column}: negative value {}" or "{column}: expected {} buckets, got {}". Blocks the calling
// thread on the store's pool; any thread.
#pragma once

#include <trelvon/essential_metrics_core/node_sample.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/observability_store_postgres/store.hpp>
#include <trelvon/postgres_pool/rows.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::observability_store_postgres::essential_metrics::query {

// A stored row is the sample the sampler wrote: the same histogram and sample types.
using StoredHistogram = essential_metrics_core::BucketedHistogram;
using StoredSample = essential_metrics_core::NodeSample;

// Bounds of the two histograms: 10 and 12, so 11 and 13 counts.
inline constexpr std::size_t dequeue_counts = 11;
inline constexpr std::size_t handling_counts = 13;

struct NegativeColumnValueError {
  std::string column;
  std::int64_t value;
  // "{column}: negative value {value}"
  [[nodiscard]] std::string message() const;
};

struct HistogramBucketCountError {
  std::string column;
  std::size_t expected;
  std::size_t actual;
  // "{column}: expected {expected} buckets, got {actual}"
  [[nodiscard]] std::string message() const;
};

// A value ≥ 0 as unsigned; a negative one fails with `NegativeColumnValueError` as a decode
// error.
[[nodiscard]] tl::expected<std::uint64_t, postgres_pool::Error> to_unsigned(
    const std::string& column, std::int64_t value);

// The `{prefix}_counts` array (exactly `expected` entries, none negative) and `{prefix}_sum`.
[[nodiscard]] tl::expected<StoredHistogram, postgres_pool::Error> decode_histogram(
    const postgres_pool::Rows& rows, std::size_t row, const std::string& prefix,
    std::size_t expected);

// One row, columns in the table's order; the first failure ends the decoding.
[[nodiscard]] tl::expected<StoredSample, postgres_pool::Error> decode_sample(
    const postgres_pool::Rows& rows, std::size_t row);

// The statements, exactly as run.
extern const char* const latest_statement;
extern const char* const series_statement;

// Every node's newest sample, ascending by node id.
[[nodiscard]] tl::expected<std::vector<StoredSample>, postgres_pool::Error> latest(
    const Store& store);

// One node's samples in [from, to), aggregated into buckets of `bucket_seconds` laid from
// `from`, ascending by bucket start; empty buckets are absent.
[[nodiscard]] tl::expected<std::vector<StoredSample>, postgres_pool::Error> series(
    const Store& store, const ids::NodeId& node_id, timestamp::UtcMicros from,
    timestamp::UtcMicros to, double bucket_seconds);

}  // namespace trelvon::observability_store_postgres::essential_metrics::query
