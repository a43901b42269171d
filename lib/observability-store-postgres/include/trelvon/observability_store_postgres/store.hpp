// The observability store's handle and its write operations.
//
//   Store store{write_pool};
//   store.append_events(batch);                            // one statement per batch
//   EventsRetention{store}.apply_retention(cut_off);       // chunked, 10000 rows a statement
//
// `Store` is a cheap handle over one pool (copies share it); the node holds a write store and
// a read store. Every operation blocks the calling thread on the pool and may be called from
// any thread.
//
// The reads (on the read store): `list_events`, `tail`, `vm_timeline`, `list_instances` and
// `get_instance`, one statement each on one pooled connection, every client value bound as a
// parameter; a page's `next` is the cursor of its last item, absent when it has none. No extra
// row is fetched to learn whether more exist. A row that does not decode fails the whole read.
//
// `append_events` and `append_samples` write a batch with one multi-row INSERT whose parameters
// are numbered from $1 across the statement. PostgreSQL takes at most 65535 parameters per
// statement, so a batch of more than 13107 events (4369 samples) is written as several such
// statements inside one transaction: the batch is still stored whole or not at all.
#pragma once

#include <trelvon/essential_metrics_core/node_sample.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/observability_events_payload/payload.hpp>
#include <trelvon/observability_events_query_backend/query.hpp>
#include <trelvon/observability_state_query_backend/query.hpp>
#include <trelvon/observability_store_postgres/deep_reads.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace trelvon::observability_store_postgres {

namespace pg = postgres_pool;

using StoredEvent =
    observability_events_payload::Event<ids::NodeId, observability_events_payload::Payload>;

inline constexpr std::size_t max_bind_parameters = 65535;
inline constexpr std::size_t event_columns = 5;
inline constexpr std::size_t max_events_per_statement = max_bind_parameters / event_columns;
inline constexpr std::size_t sample_columns = 15;
inline constexpr std::size_t max_samples_per_statement = max_bind_parameters / sample_columns;
inline constexpr std::int64_t retention_chunk = 10000;

// "INSERT INTO observability_events (node_id, node_sequence, at, kind, payload) VALUES
// ($1, $2, $3, $4, $5), ($6, ...)" for `rows` events.
[[nodiscard]] std::string events_insert_statement(std::size_t rows);

// "INSERT INTO essential_metrics_node_samples (node_id, sampled_at, ...) VALUES ($1, ..., $15),
// ($16, ...)" for `rows` samples.
[[nodiscard]] std::string samples_insert_statement(std::size_t rows);

namespace eqb = observability_events_query_backend;
namespace sqb = observability_state_query_backend;

class Store final : public eqb::list_events::ListEvents,
                    public eqb::tail::Tail,
                    public eqb::vm_timeline::VmTimeline,
                    public sqb::list_instances::ListInstances,
                    public sqb::get_instance::GetInstance {
 public:
  // Deep reads take at most half of the pool's connections (at least one), and wait for their
  // turn at most the pool's acquire time-out.
  explicit Store(pg::Pool pool);
  Store(const Store&) = default;
  Store(Store&&) = default;
  Store& operator=(const Store&) = default;
  Store& operator=(Store&&) = default;
  ~Store() override = default;

  const pg::Pool& pool() const { return pool_; }

  // Runs `read` (a read of `items` items and whatever builds its answer): at once when it is
  // shallow, on the deep reads' share of the pool when it is deep (see deep_reads.hpp); a deep
  // read whose `abandoned` is cancelled before its turn never runs.
  template <typename F>
  [[nodiscard]] auto run_read(
      std::uint64_t items, F read,
      const std::optional<task_kit::CancellationToken>& abandoned = std::nullopt) const {
    return deep_reads_->run(items, std::move(read), abandoned);
  }
  [[nodiscard]] const DeepReads& deep_reads() const { return *deep_reads_; }

  // A non-empty batch; any error fails the whole batch and stores none of it. A statement of
  // exactly `full_batch` rows (the sink's largest batch, which a loaded sink sends again and
  // again) is prepared on its connection once: parsing a statement of that many parameters
  // costs the server more than running it. Any other size is parsed on each call, so the
  // sizes of a quiet sink do not fill the connection's statements.
  [[nodiscard]] tl::expected<void, pg::Error> append_events(std::span<const StoredEvent> batch,
                                                            std::size_t full_batch = 0) const;
  // Figures above 9223372036854775807 are stored as 9223372036854775807; an absent completion
  // time as NULL.
  [[nodiscard]] tl::expected<void, pg::Error> append_samples(
      std::span<const essential_metrics_core::NodeSample> batch) const;

  [[nodiscard]] tl::expected<eqb::EventPage<eqb::ListCursor>, pg::Error> list_events(
      timestamp::UtcMicros from, timestamp::UtcMicros to, std::uint64_t limit,
      const std::optional<eqb::ListCursor>& after) const override;
  [[nodiscard]] tl::expected<eqb::EventPage<eqb::TailCursor>, pg::Error> tail(
      ids::NodeId node_id, std::uint64_t limit,
      const std::optional<eqb::TailCursor>& after) const override;
  [[nodiscard]] tl::expected<eqb::EventPage<eqb::VmTimelineCursor>, pg::Error> vm_timeline(
      ids::InstanceId vm_id, std::uint64_t limit,
      const std::optional<eqb::VmTimelineCursor>& after) const override;
  [[nodiscard]] tl::expected<sqb::InstancePage, pg::Error> list_instances(
      timestamp::UtcMicros from, timestamp::UtcMicros to, std::uint64_t limit,
      const std::optional<sqb::InstanceCursor>& after) const override;
  [[nodiscard]] tl::expected<std::optional<sqb::InstanceRecord>, pg::Error> get_instance(
      ids::InstanceId vm_id) const override;

 private:
  pg::Pool pool_;
  std::shared_ptr<DeepReads> deep_reads_;
};

// One statement of the chunked-delete family: its table and time column.
struct RetentionTable {
  std::string_view table;
  std::string_view time_column;
};
inline constexpr RetentionTable events_table{"observability_events", "at"};
inline constexpr RetentionTable instances_table{"observability_vm_instances", "last_at"};
inline constexpr RetentionTable samples_table{"essential_metrics_node_samples", "sampled_at"};

// Deletes the rows older than `cut_off` in chunks of at most `chunk` rows, oldest first,
// skipping rows other transactions hold; each chunk is its own statement. Returns the total.
[[nodiscard]] tl::expected<std::uint64_t, pg::Error> sweep(const pg::Pool& pool,
                                                           const RetentionTable& table,
                                                           timestamp::UtcMicros cut_off,
                                                           std::int64_t chunk);

// The time of the oldest row of `table` (one index read), none when it is empty.
[[nodiscard]] tl::expected<std::optional<timestamp::UtcMicros>, pg::Error> oldest(
    const pg::Pool& pool, const RetentionTable& table);

// What a retention sweeper deletes with: the number of rows deleted or the client's error; and
// what it shows after a sweep: the time of the oldest row kept.
class ApplyRetention {
 public:
  virtual ~ApplyRetention() = default;
  [[nodiscard]] virtual tl::expected<std::uint64_t, pg::Error> apply_retention(
      timestamp::UtcMicros cut_off) = 0;
  [[nodiscard]] virtual tl::expected<std::optional<timestamp::UtcMicros>, pg::Error>
  oldest_kept() = 0;
};

// Events, then (only after the events succeeded) the instance rows whose latest event is
// older; the result counts the events.
class EventsRetention final : public ApplyRetention {
 public:
  explicit EventsRetention(Store store) : store_(std::move(store)) {}
  tl::expected<std::uint64_t, pg::Error> apply_retention(timestamp::UtcMicros cut_off) override;
  // The oldest event's.
  tl::expected<std::optional<timestamp::UtcMicros>, pg::Error> oldest_kept() override;

 private:
  Store store_;
};

class SamplesRetention final : public ApplyRetention {
 public:
  explicit SamplesRetention(Store store) : store_(std::move(store)) {}
  tl::expected<std::uint64_t, pg::Error> apply_retention(timestamp::UtcMicros cut_off) override;
  tl::expected<std::optional<timestamp::UtcMicros>, pg::Error> oldest_kept() override;

 private:
  Store store_;
};

}  // namespace trelvon::observability_store_postgres
