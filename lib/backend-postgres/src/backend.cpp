/*
 * Runs the store's operations against PostgreSQL: each checks its input, binds a batch as parallel
 * arrays, sends one or more prepared statements through `run`, and turns the rows back into typed
 * values or an `Error`. Every statement acquires its own connection and no transaction is opened
 * around several of them, so what an earlier statement of an operation wrote stands when a later
 * one fails. The recording operations insert first and then ask about the keys the insert did not
 * account for, to tell an identical replay from a divergent one. Pin, lock and wake deadlines
 * travel as offsets from the present (`remaining_micros`), and row-locking batches are bound in
 * sorted order. The only state kept here between calls is a per-thread cache of metric handles.
 */
#include <trelvon/backend_postgres/backend.hpp>

#include "chunks.hpp"
#include "statements.hpp"

#include <trelvon/log/log.hpp>
#include <trelvon/metrics/metrics.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace trelvon::backend_postgres {
namespace {

namespace pg = postgres_pool;

const log::Logger logger{"trelvon_backend_postgres"};

// The counter and the batch-size histogram carry only the statement's `label`; the duration
// histogram also carries `fn_name`, so one label used by two operations gives two duration series
// but a single count.
constexpr std::string_view queries_total = "trelvon_postgres_queries_total";
constexpr std::string_view queries_batch_size = "trelvon_postgres_queries_batch_size";
constexpr std::string_view query_seconds = "trelvon_postgres_query_seconds";

// A named type instead of a bare `bool`, so that a call of `run` shows what the argument means.
// `load_executable` is the one caller that passes `no`.
enum class timed : bool { no, yes };

// Evaluates `expr` once, returns its error from the enclosing function as an `Error`, or declares
// `var` with the value moved out. It expands to several statements and declares `var` and
// `var##_result` in the current scope, so it cannot be the unbraced body of an `if` or loop, and a
// name can be used once per scope.
#define TRY(var, expr)                                                              \
  auto var##_result = (expr);                                                       \
  if (!var##_result) return tl::unexpected(Error(std::move(var##_result).error())); \
  auto var = std::move(*var##_result)

// Like `TRY`, but drops the value. The `do`/`while` makes it one statement with a scope of its
// own, so it can be repeated in a block and can stand as an unbraced body.
#define TRY_VOID(expr)                                                                      \
  do {                                                                                      \
    auto try_void_result = (expr);                                                          \
    if (!try_void_result) return tl::unexpected(Error(std::move(try_void_result).error())); \
  } while (false)

// A statement's series, each looked up on its first use.
struct StatementMetrics {
  // The handles are optional because they are filled one by one: a statement run without a batch
  // size never fills `batch_size`, and an untimed one never fills `seconds`.
  std::optional<metrics::Counter> queries;
  std::optional<metrics::Histogram> batch_size;
  std::optional<metrics::Histogram> seconds;
};

// Hashes the two addresses, not the text, in line with the pair's own comparison of pointers.
// Equal names at different addresses therefore get separate entries, which costs a further
// registry lookup but mixes up nothing.
struct StatementKeyHash {
  std::size_t operator()(const std::pair<const char*, const char*>& k) const {
    return std::hash<const void*>{}(k.first) * 31 + std::hash<const void*>{}(k.second);
  }
};

// The handles of the statement named by `fn_name` and `label` (string literals, so their
// addresses name them), kept per thread: a lookup by name costs a registry search under its lock
// on every statement otherwise.
StatementMetrics& statement_metrics(const char* fn_name, const char* label) {
  // One map per thread needs no lock. A reference into it survives later insertions, since
  // rehashing an `unordered_map` does not move its elements, so `run` can hold one while it fills
  // the handles.
  thread_local std::unordered_map<std::pair<const char*, const char*>, StatementMetrics,
                                  StatementKeyHash>
      handles;
  return handles[{fn_name, label}];
}

// One statement through the frame: count, batch size, timing, execution on the pool.
tl::expected<pg::Rows, Error> run(const pg::Pool& pool, const char* fn_name, const char* label,
                                  std::optional<std::size_t> batch, const char* sql_text,
                                  const pg::Params& params, timed is_timed = timed::yes,
                                  const Attempt& attempt = {}) {
  // Stays default-constructed when no recorder is installed or the statement is untimed; it is
  // handed to the timer below in either case.
  metrics::Histogram histogram;
  // Handles looked up before a recorder is installed stay empty: nothing is kept until then.
  if (metrics::recorder() != nullptr) {
    StatementMetrics& m = statement_metrics(fn_name, label);
    if (!m.queries) m.queries = metrics::counter(queries_total, {{"label", label}});
    // Counted before a connection is acquired, so a statement that then fails, even for want of a
    // connection, is in the count.
    m.queries->increment(1);
    if (batch) {
      if (!m.batch_size) m.batch_size = metrics::histogram(queries_batch_size, {{"label", label}});
      m.batch_size->record(static_cast<double>(*batch));
    }
    if (is_timed == timed::yes) {
      if (!m.seconds) {
        m.seconds = metrics::histogram(query_seconds, {{"fn_name", fn_name}, {"label", label}});
      }
      histogram = *m.seconds;
    }
  }
  // Created ahead of the connection and alive until the function returns, so the wait for a
  // connection and the failing paths lie within its lifetime, not just the statement itself.
  metrics::Timed t{histogram};
  auto conn = attempt.fresh_connection ? pool.acquire_fresh() : pool.acquire();
  if (!conn) return tl::unexpected(Error(conn.error()));
  // An attempt's limits belong to the connection and must be set before the statement is sent.
  // Each is set only when the attempt carries it; the default attempt sets none and takes an
  // ordinary pooled connection.
  if (attempt.give_up_when) conn->give_up_when(attempt.give_up_when);
  if (attempt.wait_for_locks_until) conn->wait_for_locks_until(*attempt.wait_for_locks_until);
  if (attempt.cancel_when) conn->cancel_when(attempt.cancel_when);
  auto rows = conn->query_prepared(sql_text, params);
  if (!rows) return tl::unexpected(Error(rows.error()));
  return std::move(*rows);
}

// A workload statement that gave up waiting for a lock (a table lock an operator's open
// transaction or a schema change holds, once the pool's lock timeout has passed) or that was
// cancelled at the pool's statement time limit: it took no effect, which its caller reads as
// every row skipped. Nothing else is returned.
tl::expected<std::optional<pg::Rows>, Error> run_unless_lock_timed_out(const pg::Pool& pool,
                                                                       const char* fn_name,
                                                                       const char* label,
                                                                       const char* sql_text,
                                                                       const pg::Params& params) {
  auto rows = run(pool, fn_name, label, std::nullopt, sql_text, params);
  // Three results are possible: the rows, an empty optional when the statement gave up waiting,
  // and an error for any other failure. A caller must test the optional before reading rows,
  // because empty rows and no rows at all mean different things to it.
  if (rows) return std::optional<pg::Rows>(std::move(*rows));
  if (!rows.error().gave_up_waiting()) return tl::unexpected(std::move(rows).error());
  // Relies on `gave_up_waiting` being true of database failures alone: `get` gives null for any
  // other alternative, so widening that predicate would need a change here.
  const pg::Error& error = rows.error().get<DatabaseFailure>()->error;
  logger.warn(error.sqlstate() == "55P03"
                  ? "workload statement gave up waiting for a lock; nothing written"
                  : "workload statement cancelled at its time limit; nothing written",
              {{"label", label}, {"error", error.message()}});
  return std::optional<pg::Rows>{};
}

// A PostgreSQL bigint is signed, so a number above 9223372036854775807 is refused instead of
// wrapping round to a negative one. For instance 9223372036854775808 fails with "promise_state_id
// 9223372036854775808 does not fit a bigint".
tl::expected<std::int64_t, Error> to_bigint(std::uint64_t v, const char* what) {
  if (v > static_cast<std::uint64_t>(INT64_MAX)) {
    return tl::unexpected(Error(OutOfRange{fmt::format("{} {} does not fit a bigint", what, v)}));
  }
  return static_cast<std::int64_t>(v);
}

// The way back from `to_bigint`. A negative value is refused, since the cast would make a huge
// number of it: -1 would become 18446744073709551615.
tl::expected<std::uint64_t, Error> read_unsigned(const pg::Rows& rows, std::size_t i,
                                                 const pg::Column& c) {
  TRY(v, rows.int8(i, c));
  if (v < 0) {
    return tl::unexpected(Error(OutOfRange{fmt::format("{} {} read back is negative", c.name, v)}));
  }
  return static_cast<std::uint64_t>(v);
}

// An identifier read from a uuid column; the nil UUID fails with NilId.
template <typename Id>
tl::expected<Id, Error> read_id(const pg::Rows& rows, std::size_t i, const pg::Column& c) {
  TRY(raw, rows.uuid(i, c));
  auto id = Id::from_uuid(raw);
  if (!id) return tl::unexpected(Error(NilId{c.name}));
  return *id;
}

// The same for a nullable column: NULL is nothing, the nil UUID fails with NilId.
template <typename Id>
tl::expected<std::optional<Id>, Error> read_opt_id(const pg::Rows& rows, std::size_t i,
                                                   const pg::Column& c) {
  TRY(raw, rows.opt_uuid(i, c));
  if (!raw) return std::optional<Id>{};
  auto id = Id::from_uuid(*raw);
  if (!id) return tl::unexpected(Error(NilId{c.name}));
  return std::optional<Id>{*id};
}

// The raw UUIDs a uuid[] parameter binds.
template <typename Id>
std::vector<Uuid> uuids(std::span<const Id> ids) {
  // Keeps order and duplicates, so the position of a UUID in the array is the position of its
  // identifier in `ids`. `read_for_revival` depends on that when it continues after a returned
  // position.
  std::vector<Uuid> out;
  out.reserve(ids.size());
  for (const Id& id : ids) out.push_back(to_uuid(id));
  return out;
}

// The two key columns looked up once for a result and then used for each of its rows.
struct KeyColumns {
  pg::Column vm_id;
  pg::Column promise_state_id;
};

// Every statement whose rows are read by key must return columns with exactly these names and
// types; renaming one in the SQL breaks its readers at run time, not at compile time.
tl::expected<KeyColumns, Error> key_columns_of(const pg::Rows& rows) {
  TRY(vm, rows.column("vm_id", pg::oid::uuid));
  TRY(ps, rows.column("promise_state_id", pg::oid::int8));
  return KeyColumns{vm, ps};
}

// Fails on a negative number or a nil UUID. Callers pass the failure on, so one such row fails the
// whole operation, although its statement has already run by then.
template <typename Key>
tl::expected<Key, Error> read_key(const pg::Rows& rows, std::size_t i, const KeyColumns& c) {
  TRY(ps, read_unsigned(rows, i, c.promise_state_id));
  TRY(vm, read_id<InstanceId>(rows, i, c.vm_id));
  return Key{vm, ps};
}

template <typename Key>
tl::expected<std::vector<Key>, Error> read_keys(const pg::Rows& rows) {
  TRY(cols, key_columns_of(rows));
  std::vector<Key> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TRY(k, read_key<Key>(rows, i, cols));
    out.push_back(k);
  }
  return out;
}

// Splits the keys into the two arrays that a statement binds side by side, in the order given;
// callers whose statements lock rows sort the keys first.
template <typename Key>
tl::expected<std::pair<std::vector<Uuid>, std::vector<std::int64_t>>, Error> checked_key_columns(
    std::span<const Key> keys) {
  auto cols = key_columns(keys);
  if (!cols) {
    // `key_columns` reports only that some number did not fit. Going over the keys again finds the
    // first offender, so that the error can name its value.
    for (const Key& k : keys) {
      TRY_VOID(to_bigint(k.promise_state_id, "promise_state_id"));
    }
    // Reached only if `key_columns` refused the keys though each number fits; the call then fails
    // with the general message.
    return tl::unexpected(Error(OutOfRange{"promise_state_id does not fit a bigint"}));
  }
  return std::move(*cols);
}

// Builds a bytea[] argument without copying the bytes. A null pointer becomes a NULL element,
// while an empty `Bytes` stays an empty value, and the two must not be confused: `record_outcomes`
// marks the unused column with NULL. The spans point into the blobs, which have to outlive the use
// of the result.
std::vector<std::optional<std::span<const std::uint8_t>>> blob_spans(
    const std::vector<const Bytes*>& blobs) {
  std::vector<std::optional<std::span<const std::uint8_t>>> out;
  out.reserve(blobs.size());
  for (const Bytes* b : blobs) {
    if (b == nullptr) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::span<const std::uint8_t>(*b));
    }
  }
  return out;
}

// The four parallel columns of a request, completion or sleep batch.
struct RecordColumns {
  std::vector<Uuid> vm_id;
  std::vector<std::int64_t> promise_state_id;
  std::vector<std::int64_t> effect_number;
  // Borrowed from the caller's batch, not copied, so the batch must stay in place until the
  // statement has run.
  std::vector<const Bytes*> blob;         // requests and completions
  std::vector<std::int64_t> wake_micros;  // sleeps

  // Leaves out `blob` and `wake_micros`, as a batch fills at most one of them.
  void reserve(std::size_t n) {
    vm_id.reserve(n);
    promise_state_id.reserve(n);
    effect_number.reserve(n);
  }
};

// A batch's positions in primary-key order, each key once: `first` holds the first item of
// every key in batch order, `repeats` pairs every later item of a key with that first item.
// Binding the first items in this order makes every writer take its row locks in one order,
// so concurrent batches over overlapping keys cannot deadlock.
struct KeyOrder {
  std::vector<std::size_t> first;
  std::vector<std::pair<std::size_t, std::size_t>> repeats;  // (later, first)
};

// Sorts positions, not items, so the batch itself is untouched. For keys [B, A, B] the sorted
// positions are [1, 0, 2], which gives `first` = [1, 0] and `repeats` = [(2, 0)].
template <typename Item, typename KeyOf>
KeyOrder key_order(std::span<const Item> items, KeyOf key_of) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort has to be stable: among equal keys the earliest item must come first, because its
  // values are the ones stored and the later ones are judged against it.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return key_of(items[a]) < key_of(items[b]);
  });
  KeyOrder out;
  out.first.reserve(items.size());
  for (std::size_t i : order) {
    // Equal keys are neighbours after the sort, so comparing with the last accepted item is enough
    // to find every repeat.
    if (!out.first.empty() && key_of(items[i]) == key_of(items[out.first.back()])) {
      out.repeats.emplace_back(i, out.first.back());
    } else {
      out.first.push_back(i);
    }
  }
  return out;
}

// The keys of `chosen`, in batch order, each once.
template <typename Key, typename Item, typename KeyOf>
std::vector<Key> in_batch_order(std::span<const Item> items, const std::set<Key>& chosen,
                                KeyOf key_of) {
  // Walks the items rather than `chosen`, so a key that no item carries is dropped. With item keys
  // [B, A, B] and both keys chosen, the result is [B, A].
  std::vector<Key> out;
  std::set<Key> seen;
  for (const Item& item : items) {
    const Key key = key_of(item);
    if (chosen.count(key) != 0 && seen.insert(key).second) out.push_back(key);
  }
  return out;
}

// The items of a batch keyed by instance, in instance order (repeats kept, in batch order).
template <typename Item>
std::vector<const Item*> by_instance(std::span<const Item> items) {
  // The pointers refer to the caller's items, which must outlive the result.
  std::vector<const Item*> out;
  out.reserve(items.size());
  for (const Item& item : items) out.push_back(&item);
  // `store_snapshots` needs the stability: it takes the last of an instance's neighbouring entries
  // as the newest item. The instance order also gives batches that write several instances one
  // common order of rows.
  std::stable_sort(out.begin(), out.end(),
                   [](const Item* a, const Item* b) { return a->vm_id < b->vm_id; });
  return out;
}

// A sorted copy with duplicates kept; callers that need each value once remove the repeats
// themselves. The acknowledging and renewing statements bind their keys in this order so that
// overlapping batches meet the rows in the same sequence.
template <typename T>
std::vector<T> sorted(std::span<const T> values) {
  std::vector<T> out(values.begin(), values.end());
  std::sort(out.begin(), out.end());
  return out;
}

// --- snapshots stored as chunks

// A snapshot to store, split into chunks when it is large enough.
struct SnapshotPlan {
  // Borrowed: the chunks are written straight from this item's bytes, so the caller's snapshots
  // must live as long as the plan.
  const SnapshotItem* item = nullptr;
  bool chunked = false;
  std::vector<chunks::Chunk> chunks;           // in order
  // Names repeated chunks as often as they occur, since it is what the snapshot is joined from
  // again.
  Bytes list;                                  // their hashes in order, the row's `chunks`
  // Points into `chunks` of the same plan. Moving a plan keeps these pointers good, because the
  // vector's storage moves along; copying one would leave the copy pointing into the original.
  std::vector<const chunks::Chunk*> distinct;  // each hash once, sorted
};

// A snapshot smaller than `chunked_from` gets a plan without chunks and is stored in its row as it
// is.
SnapshotPlan plan_snapshot(const SnapshotItem& item) {
  SnapshotPlan plan;
  plan.item = &item;
  if (item.snapshot.size() < chunks::chunked_from) return plan;
  plan.chunked = true;
  plan.chunks = chunks::split(item.snapshot);
  plan.list.reserve(plan.chunks.size() * chunks::hash_bytes);
  // The addresses are taken after `chunks` has its final content; adding a chunk later could move
  // them all.
  for (const chunks::Chunk& c : plan.chunks) {
    plan.list.insert(plan.list.end(), c.hash.begin(), c.hash.end());
    plan.distinct.push_back(&c);
  }
  // Sorting by hash brings equal chunks together for `unique` and fixes the order in which an
  // instance's chunks are written. A snapshot split into chunks with hashes h1, h2, h1 gets a list
  // of three hashes but two distinct chunks.
  std::sort(plan.distinct.begin(), plan.distinct.end(),
            [](const chunks::Chunk* a, const chunks::Chunk* b) { return a->hash < b->hash; });
  plan.distinct.erase(std::unique(plan.distinct.begin(), plan.distinct.end(),
                                  [](const chunks::Chunk* a, const chunks::Chunk* b) {
                                    return a->hash == b->hash;
                                  }),
                      plan.distinct.end());
  return plan;
}

// A view into `h`, which must outlive it.
std::span<const std::uint8_t> hash_span(const chunks::Hash& h) {
  return std::span<const std::uint8_t>(h.data(), h.size());
}

// Copies no more than a hash holds. A shorter value leaves zeros at the end and a longer one is
// cut off, so an odd length in a row cannot overrun the array.
chunks::Hash to_hash(const Bytes& b) {
  chunks::Hash h{};
  std::copy_n(b.begin(), std::min(b.size(), h.size()), h.begin());
  return h;
}

// The bytes of a snapshot row read back: its own (`list` empty), or its chunks joined, which
// must be every chunk the row names (`parts`: position from 1, bytes), each matching its hash.
tl::expected<Bytes, Error> snapshot_bytes(InstanceId vm_id, Bytes own,
                                          const std::optional<Bytes>& list,
                                          std::vector<std::pair<std::int64_t, Bytes>> parts) {
  // A row without a list holds its snapshot itself, and `parts` is not looked at. A row with a
  // list has its own bytes ignored.
  if (!list) return own;
  const auto broken = [&](std::string detail) {
    return tl::unexpected(Error(SnapshotChunks{vm_id, std::move(detail)}));
  };
  // Checked before the division, which would otherwise round down and hide a hash that was cut
  // off.
  if (list->size() % chunks::hash_bytes != 0) {
    return broken(fmt::format("a chunk list of {} bytes", list->size()));
  }
  const std::size_t named = list->size() / chunks::hash_bytes;
  // Besides reporting a missing chunk, this makes `parts[i]` valid for every position the loop
  // below visits.
  if (parts.size() != named)
    return broken(fmt::format("{} of {} chunks found", parts.size(), named));
  // Puts the chunks in list order by their position, so the rows may arrive in any order.
  std::sort(parts.begin(), parts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.second.size();
  Bytes joined;
  joined.reserve(total);
  for (std::size_t i = 0; i < named; ++i) {
    // With the count right and the parts sorted, a duplicate or a gap shows up here. Positions 1,
    // 1, 3 for three named chunks fail at i = 1 with "chunk 1 read back as chunk 0"; the message
    // counts from 0, the rows from 1.
    if (parts[i].first != static_cast<std::int64_t>(i) + 1) {
      return broken(fmt::format("chunk {} read back as chunk {}", i, parts[i].first - 1));
    }
    // Hashes the bytes read back and compares them with the i-th hash of the list, so a chunk with
    // the right position but other content is refused as well.
    const chunks::Hash h = chunks::hash_of(parts[i].second);
    if (!std::equal(h.begin(), h.end(),
                    list->begin() + static_cast<std::ptrdiff_t>(i * chunks::hash_bytes))) {
      return broken(fmt::format("chunk {} does not match its hash", i));
    }
    joined.insert(joined.end(), parts[i].second.begin(), parts[i].second.end());
    // Gives the chunk's memory back as soon as it is copied; `clear` would keep the buffer until
    // the function returns, and a large snapshot would stay in memory twice.
    Bytes().swap(parts[i].second);
  }
  return joined;
}

}  // namespace

// Turns an instant on this node's clock into an offset, so that the database can apply it to its
// own clock and a difference between the two clocks does not shift the deadline. With `now` at
// 1000000 and `target` at 31000000 the result is 30000000; a target already past gives a negative
// offset.
std::int64_t remaining_micros(UtcMicros now, UtcMicros target) {
  std::int64_t diff = 0;
  // The difference of two extreme instants may not fit 64 bits. It then saturates towards the side
  // the target lies on: a target of INT64_MAX with `now` at -1 gives INT64_MAX, which the clamp
  // reduces to `max_offset_micros`.
  if (__builtin_sub_overflow(target.micros, now.micros, &diff)) {
    diff = target.micros >= now.micros ? INT64_MAX : INT64_MIN;
  }
  return std::clamp(diff, -max_offset_micros, max_offset_micros);
}

// Accepts 1 ms up to and including `max_ms`. The upper bound is the one `remaining_micros` clamps
// to, so a longer setting would be shortened without notice if it were not refused here.
tl::expected<void, InvalidTtl> validate_ttl(std::string_view name, std::chrono::milliseconds ttl) {
  const std::int64_t max_ms = max_offset_micros / 1000;
  if (ttl.count() <= 0 || ttl.count() > max_ms) {
    return tl::unexpected(InvalidTtl{std::string(name), ttl.count(), max_ms});
  }
  return {};
}

// --- workloads

tl::expected<std::vector<WorkloadPin>, Error> PostgresBackend::poll_unpinned(
    std::int64_t limit, NodeId node, UtcMicros pin_deadline, std::int64_t newest_format) const {
  // Zero passes and is bound as it is; a negative limit is the only one refused.
  if (limit < 0) return tl::unexpected(Error(NegativeLimit{limit}));
  pg::Params p;
  p.add_int8(limit)
      .add_uuid(to_uuid(node))
      .add_int8(remaining_micros(UtcMicros::now(), pin_deadline))
      .add_int8(newest_format);
  TRY(claimed, run_unless_lock_timed_out(pool_, "poll_unpinned", "update:runnable_workloads_poll",
                                         sql::poll_unpinned, p));
  // Having given up waiting, the statement pinned nothing, so the caller sees the same as when
  // there was no row to claim.
  if (!claimed) return std::vector<WorkloadPin>{};
  const pg::Rows& rows = *claimed;
  TRY(col, rows.column("workload_id", pg::oid::uuid));
  TRY(expiry_col, rows.column("expires_at", pg::oid::timestamptz));
  TRY(left_col, rows.column("left_count", pg::oid::int8));
  std::vector<WorkloadPin> out;
  // Parallel to `nil_expiries`: the release needs each row's expiry beside its id to match the pin
  // just made.
  std::vector<Uuid> nil_rows;
  std::vector<UtcMicros> nil_expiries;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Read as a raw UUID and not through `read_id`, whose `NilId` error would discard the other
    // claims of this result.
    TRY(raw, rows.uuid(i, col));
    TRY(expires_at, rows.timestamptz(i, expiry_col));
    TRY(times_left, rows.int8(i, left_col));
    auto id = InstanceId::from_uuid(raw);
    if (id) {
      out.push_back(WorkloadPin{*id, expires_at, times_left});
    } else {
      nil_rows.push_back(raw);
      nil_expiries.push_back(expires_at);
    }
  }
  if (!nil_rows.empty()) {
    // The claim has committed: failing it would leave every row it pinned idle until the pins
    // lapse. The nil row alone is handed back; no identifier can carry it.
    pg::Params release;
    // Uses the expiries the claim has just returned, so a later pin of the same row would not
    // match. The array of `false` asks for a plain release; `true` would park the row, which
    // deletes it.
    release.add_uuid(to_uuid(node))
        .add_uuid_array(nil_rows)
        .add_timestamptz_array(nil_expiries)
        .add_bool_array(std::vector<bool>(nil_rows.size(), false));
    // Its failure is logged and not returned, since the good claims must still reach the caller.
    // The row then stays pinned until its expiry passes.
    auto released = run(pool_, "poll_unpinned", "update:runnable_workloads_unpin", std::nullopt,
                        sql::unpin_workloads, release);
    if (released) {
      logger.error("claimed a workload row with a nil id; released it",
                   {{"column", "workload_id"}, {"node_id", node.to_string()}});
    } else {
      logger.error("claimed a workload row with a nil id; releasing it failed",
                   {{"column", "workload_id"},
                    {"node_id", node.to_string()},
                    {"error", released.error().debug()}});
    }
  }
  return out;
}

// Sends each pin as an id with its last known expiry and sorts the answer into extended and busy.
// A pin for which the statement returns no row is in neither list, and callers must not take it
// for a busy one, which is still theirs. Extended pins carry a new expiry that has to replace the
// old one, or the next refresh or unpin will not match.
tl::expected<RefreshedPins, Error> PostgresBackend::refresh_pinnings(
    NodeId node, std::span<const WorkloadPin> pins, UtcMicros pin_deadline) const {
  if (pins.empty()) return RefreshedPins{};
  std::vector<Uuid> ids;
  std::vector<UtcMicros> expiries;
  ids.reserve(pins.size());
  expiries.reserve(pins.size());
  for (const WorkloadPin& pin : pins) {
    ids.push_back(to_uuid(pin.workload_id));
    expiries.push_back(pin.expires_at);
  }
  pg::Params p;
  p.add_uuid(to_uuid(node))
      .add_uuid_array(ids)
      .add_timestamptz_array(expiries)
      .add_int8(remaining_micros(UtcMicros::now(), pin_deadline));
  TRY(refreshed,
      run_unless_lock_timed_out(pool_, "refresh_pinnings", "update:runnable_workloads_refresh",
                                sql::refresh_pinnings, p));
  if (!refreshed) {
    // Nothing extended: every pin keeps the expiry it had, like a pin whose row was held.
    RefreshedPins out;
    out.busy.reserve(pins.size());
    for (const WorkloadPin& pin : pins) out.busy.push_back(pin.workload_id);
    return out;
  }
  const pg::Rows& rows = *refreshed;
  TRY(col, rows.column("workload_id", pg::oid::uuid));
  TRY(expiry_col, rows.column("expires_at", pg::oid::timestamptz));
  TRY(extended_col, rows.column("extended", pg::oid::boolean));
  RefreshedPins out;
  out.extended.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TRY(id, read_id<InstanceId>(rows, i, col));
    TRY(extended, rows.boolean(i, extended_col));
    // Tested before the expiry is read, so a busy row's expiry is not used: the caller goes on
    // with the one it has.
    if (!extended) {
      out.busy.push_back(id);
      continue;
    }
    TRY(expires_at, rows.timestamptz(i, expiry_col));
    // `times_left` keeps its default of 0, as it is filled by claims alone.
    out.extended.push_back(WorkloadPin{id, expires_at});
  }
  return out;
}

// Splits the items by mode into up to three statements, run in this order: release and park
// together, then sleep, then leave. The result names the instances for which nothing was written
// because their row or table was locked. The statements are separate, so if one fails, what the
// earlier ones wrote stands and the busy instances noted so far are not returned.
tl::expected<std::vector<InstanceId>, Error> PostgresBackend::unpin_workloads(
    NodeId node, std::span<const UnpinItem> items) const {
  if (items.empty()) return std::vector<InstanceId>{};
  std::vector<Uuid> ids;
  std::vector<UtcMicros> expiries;
  std::vector<bool> park;
  std::vector<Uuid> sleeping_ids;
  std::vector<UtcMicros> sleeping_expiries;
  std::vector<std::int64_t> wake_micros;
  std::vector<Uuid> left_ids;
  std::vector<UtcMicros> left_expiries;
  std::int64_t newest_format = 0;
  ids.reserve(items.size());
  expiries.reserve(items.size());
  park.reserve(items.size());
  // Read once, so that all wake offsets of the batch are measured from the same instant.
  const UtcMicros now = UtcMicros::now();
  for (const UnpinItem& item : items) {
    if (item.mode == UnpinMode::sleep) {
      sleeping_ids.push_back(to_uuid(item.workload_id));
      sleeping_expiries.push_back(item.expires_at);
      // A wake time already past gives a negative offset; it is passed on, not refused.
      wake_micros.push_back(remaining_micros(now, item.wake_at));
      continue;
    }
    if (item.mode == UnpinMode::leave) {
      left_ids.push_back(to_uuid(item.workload_id));
      left_expiries.push_back(item.expires_at);
      // The leave statement takes one format for all its items, so the newest among them is used:
      // formats 3 and 4 in one batch bind 4 for both.
      newest_format = std::max(newest_format, item.newest_format);
      continue;
    }
    ids.push_back(to_uuid(item.workload_id));
    expiries.push_back(item.expires_at);
    // Release and park share a statement and differ in this flag alone.
    park.push_back(item.mode == UnpinMode::park);
  }
  std::vector<InstanceId> busy;
  // Both statements skip the rows another transaction holds and name them: nothing was written
  // for those. A statement that gave up waiting for a lock wrote nothing at all.
  // The items each statement was given: sleeping, left, or the others.
  const auto statement_of = [](UnpinMode mode) {
    // Maps park to release, because both went into the same statement; without it, parked items
    // would be missing from the busy list when that statement gives up.
    return mode == UnpinMode::sleep || mode == UnpinMode::leave ? mode : UnpinMode::release;
  };
  // The rows these statements return are the ones they skipped, not the ones they wrote, so an
  // empty result means that nothing was held back.
  auto note_busy = [&busy, items, statement_of](const std::optional<pg::Rows>& written,
                                                UnpinMode given) -> tl::expected<void, Error> {
    // No rows at all: the statement gave up, so every item given to it is busy. The items of the
    // other two statements are left out, as those answer for themselves.
    if (!written) {
      for (const UnpinItem& item : items) {
        if (statement_of(item.mode) == given) busy.push_back(item.workload_id);
      }
      return {};
    }
    const pg::Rows& rows = *written;
    TRY(col, rows.column("workload_id", pg::oid::uuid));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      TRY(id, read_id<InstanceId>(rows, i, col));
      busy.push_back(id);
    }
    return {};
  };
  // A mode with no items costs no statement.
  if (!ids.empty()) {
    pg::Params p;
    p.add_uuid(to_uuid(node))
        .add_uuid_array(ids)
        .add_timestamptz_array(expiries)
        .add_bool_array(park);
    TRY(rows, run_unless_lock_timed_out(pool_, "unpin_workloads", "update:runnable_workloads_unpin",
                                        sql::unpin_workloads, p));
    TRY_VOID(note_busy(rows, UnpinMode::release));
  }
  if (!sleeping_ids.empty()) {
    pg::Params p;
    p.add_uuid(to_uuid(node))
        .add_uuid_array(sleeping_ids)
        .add_timestamptz_array(sleeping_expiries)
        .add_int8_array(wake_micros);
    TRY(rows, run_unless_lock_timed_out(pool_, "unpin_workloads", "update:runnable_workloads_sleep",
                                        sql::sleep_workloads, p));
    TRY_VOID(note_busy(rows, UnpinMode::sleep));
  }
  // Only the bounds of the back-off are bound, not how often each instance has been left: the
  // statement has to take that count from the database.
  if (!left_ids.empty()) {
    pg::Params p;
    p.add_uuid(to_uuid(node))
        .add_uuid_array(left_ids)
        .add_timestamptz_array(left_expiries)
        .add_int8(newest_format)
        .add_int8(first_leave_backoff_micros)
        .add_int8(longest_leave_backoff_micros);
    TRY(rows, run_unless_lock_timed_out(pool_, "unpin_workloads", "update:runnable_workloads_leave",
                                        sql::leave_workloads, p));
    TRY_VOID(note_busy(rows, UnpinMode::leave));
  }
  return busy;
}

tl::expected<std::int64_t, Error> PostgresBackend::count_left(NodeId node) const {
  pg::Params p;
  p.add_uuid(to_uuid(node));
  TRY(rows,
      run(pool_, "count_left", "select:runnable_workloads_left", std::nullopt, sql::count_left, p));
  TRY(col, rows.column("left_instances", pg::oid::int8));
  // Any other number of rows reads as 0 instead of as an error, and row 0 is asked for only when
  // it exists.
  if (rows.size() != 1) return std::int64_t{0};
  return rows.int8(0, col);
}

// --- schedules

tl::expected<std::vector<DueSchedule>, Error> PostgresBackend::poll_due_schedules(
    UtcMicros now, std::int64_t limit) const {
  if (limit < 0) return tl::unexpected(Error(NegativeLimit{limit}));
  pg::Params p;
  // The caller's `now` is bound as an instant, unlike the pin and lock deadlines, which are bound
  // as offsets.
  p.add_timestamptz(now).add_int8(limit);
  TRY(rows, run(pool_, "poll_due_schedules", "select:schedules_due", std::nullopt,
                sql::poll_due_schedules, p));
  TRY(name, rows.column("schedule_name", pg::oid::text));
  TRY(definition, rows.column("definition", pg::oid::bytea));
  TRY(next, rows.column("next_run_at", pg::oid::timestamptz));
  TRY(last, rows.column("last_instance_id", pg::oid::uuid));
  std::vector<DueSchedule> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    DueSchedule d;
    TRY(n, rows.text(i, name));
    TRY(def, rows.bytea(i, definition));
    TRY(at, rows.timestamptz(i, next));
    // NULL leaves `last_instance_id` empty, while a nil UUID fails the whole poll.
    TRY(l, read_opt_id<InstanceId>(rows, i, last));
    d.schedule_name = std::move(n);
    d.definition = std::move(def);
    d.next_run_at = at;
    d.last_instance_id = l;
    out.push_back(std::move(d));
  }
  return out;
}

// Answers by position: result i belongs to item i. The rows carry no key that is read here, so the
// statement must return one row per item in the order of the bound arrays.
tl::expected<std::vector<SpawnResult>, Error> PostgresBackend::register_scheduled_vm_runtimes(
    std::span<const ScheduleSpawnItem> items) const {
  if (items.empty()) return std::vector<SpawnResult>{};
  std::vector<std::string> names;
  std::vector<UtcMicros> expected, next;
  std::vector<Uuid> ids;
  std::vector<bool> overlap;
  for (const ScheduleSpawnItem& item : items) {
    names.push_back(item.schedule_name);
    expected.push_back(item.expected_next_run_at);
    ids.push_back(to_uuid(item.vm_id));
    next.push_back(item.new_next_run_at);
    overlap.push_back(item.check_overlap);
  }
  // The arrays are read side by side by the statement, so a missing entry in one would pair the
  // wrong values; a mismatch fails before anything is sent.
  TRY_VOID(
      pg::check_parallel({names.size(), expected.size(), ids.size(), next.size(), overlap.size()}));
  pg::Params p;
  p.add_text_array(names).add_timestamptz_array(expected).add_uuid_array(ids);
  p.add_timestamptz_array(next).add_bool_array(overlap);
  TRY(rows, run(pool_, "register_scheduled_vm_runtimes", "update:schedules_spawn", items.size(),
                sql::spawn, p));
  // With a row missing or in excess, the positions would no longer tell whose result is whose, so
  // the call fails instead of giving an item another one's result.
  if (rows.size() != items.size()) {
    return tl::unexpected(Error(pg::Error::decode(fmt::format(
        "the spawn statement returned {} rows for {} items", rows.size(), items.size()))));
  }
  TRY(matched, rows.column("matched", pg::oid::boolean));
  TRY(blocked, rows.column("blocked", pg::oid::boolean));
  std::vector<SpawnResult> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TRY(m, rows.boolean(i, matched));
    TRY(b, rows.boolean(i, blocked));
    // `matched` is looked at first: an item that did not match answers `not_matched` even if its
    // row is also flagged as blocked.
    out.push_back(!m ? SpawnResult::not_matched
                     : (b ? SpawnResult::blocked : SpawnResult::spawned));
  }
  return out;
}

// --- action-call requests

tl::expected<RecordedRequests, Error> PostgresBackend::record_action_call_requests(
    std::span<const ActionCallRequestItem> items, NodeId owner, UtcMicros lock_deadline) const {
  if (items.empty()) return RecordedRequests{};
  // Checks the whole batch before anything is written, so one number out of range stores nothing.
  // The unchecked casts in `bind` rely on it.
  for (const ActionCallRequestItem& item : items) {
    TRY_VOID(to_bigint(item.key.promise_state_id, "promise_state_id"));
    TRY_VOID(to_bigint(item.effect_number, "effect_number"));
  }
  const auto key_of = [](const ActionCallRequestItem& item) { return item.key; };
  const KeyOrder order = key_order(items, key_of);
  std::set<ActionCallRequestKey> divergent;
  // A repeated key is bound once, with its first item, so the database never sees the later ones
  // and a difference between them has to be found here.
  for (const auto& [later, first] : order.repeats) {
    if (items[later].effect_number != items[first].effect_number ||
        items[later].request != items[first].request) {
      divergent.insert(items[later].key);
    }
  }
  // Fills the same four arrays for the insert and for the divergence check, so both statements see
  // a key's values in the same layout. The request bytes are borrowed from `items`.
  const auto bind = [&](const std::vector<std::size_t>& positions, pg::Params& p) {
    RecordColumns cols;
    cols.reserve(positions.size());
    for (std::size_t i : positions) {
      cols.vm_id.push_back(to_uuid(items[i].key.vm_id));
      cols.promise_state_id.push_back(static_cast<std::int64_t>(items[i].key.promise_state_id));
      cols.effect_number.push_back(static_cast<std::int64_t>(items[i].effect_number));
      cols.blob.push_back(&items[i].request);
    }
    p.add_uuid_array(cols.vm_id).add_int8_array(cols.promise_state_id);
    p.add_int8_array(cols.effect_number).add_bytea_array(blob_spans(cols.blob));
  };

  pg::Params p;
  bind(order.first, p);
  p.add_uuid(to_uuid(owner)).add_int8(remaining_micros(UtcMicros::now(), lock_deadline));
  TRY(rows, run(pool_, "record_action_call_requests", "insert:action_call_requests", items.size(),
                sql::insert_requests, p));
  // Each row is a key inserted now, or a key refused for its instance's pin.
  std::set<ActionCallRequestKey> inserted, refused;
  {
    TRY(kc, key_columns_of(rows));
    TRY(refused_col, rows.column("refused", pg::oid::boolean));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      TRY(key, read_key<ActionCallRequestKey>(rows, i, kc));
      TRY(is_refused, rows.boolean(i, refused_col));
      (is_refused ? refused : inserted).insert(key);
    }
  }
  // A refused key is compared with nothing: it was not offered to the table.
  for (const ActionCallRequestKey& key : refused) divergent.erase(key);
  // Each distinct key was inserted, refused, or found already stored, and the last kind returns no
  // row. With 5 distinct keys, 3 inserted and 1 refused, 4 differs from 5, so the one left over is
  // compared with its stored row; if the numbers agree, the second statement is saved.
  if (inserted.size() + refused.size() != order.first.size()) {
    std::vector<std::size_t> conflicted;
    for (std::size_t i : order.first) {
      if (inserted.count(items[i].key) == 0 && refused.count(items[i].key) == 0) {
        conflicted.push_back(i);
      }
    }
    pg::Params q;
    bind(conflicted, q);
    // Returns the keys whose stored request differs. A conflicted key it does not return was
    // recorded identically and counts as replayed.
    TRY(diverging,
        run(pool_, "record_action_call_requests", "select:action_call_requests_divergence",
            std::nullopt, sql::requests_divergence, q));
    TRY(diverging_keys, read_keys<ActionCallRequestKey>(diverging));
    divergent.insert(diverging_keys.begin(), diverging_keys.end());
  }
  // The insert has taken effect by now, so this error does not mean that nothing was stored. It
  // therefore also names the replayed and refused keys: a batch key found in none of the three
  // lists was inserted by this call.
  if (!divergent.empty()) {
    DivergentPayload failure{in_batch_order(items, divergent, key_of)};
    for (const ActionCallRequestItem& item : items) {
      if (refused.count(item.key) != 0) {
        failure.refused.push_back(item.key);
      } else if (inserted.count(item.key) == 0 && divergent.count(item.key) == 0) {
        failure.replayed.push_back(item.key);
      }
    }
    return tl::unexpected(Error(std::move(failure)));
  }
  RecordedRequests out;
  // Goes by item, so a key repeated in the batch is listed once per occurrence. One whose first
  // item was inserted now is not a replay and appears in neither list.
  for (const ActionCallRequestItem& item : items) {
    if (refused.count(item.key) != 0) {
      out.refused.push_back(item.key);
    } else if (inserted.count(item.key) == 0) {
      out.replayed.push_back(item.key);
    }
  }
  return out;
}

// Works in two statements: the first locks requests and returns them along with the refused
// instances, the second lists the remaining requests of the instances that were not refused. The
// two results are then spread over one outcome per given instance. The `in_flight` keys are passed
// to both, so they are neither taken nor reported.
tl::expected<std::vector<VmLockOutcome>, Error> PostgresBackend::lock_action_call_requests(
    std::span<const InstanceId> instances, NodeId owner, UtcMicros lock_deadline,
    std::size_t max_bytes, std::span<const ActionCallRequestKey> in_flight) const {
  if (instances.empty()) return std::vector<VmLockOutcome>{};
  TRY(left_alone, checked_key_columns(in_flight));
  const std::int64_t micros = remaining_micros(UtcMicros::now(), lock_deadline);
  // Binds each instance once and in sorted order, while the outcomes further down still follow
  // `instances` as given.
  std::vector<InstanceId> distinct = sorted(instances);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::vector<Uuid> instance_uuids = uuids(std::span<const InstanceId>(distinct));
  pg::Params p;
  p.add_uuid_array(instance_uuids).add_uuid(to_uuid(owner)).add_int8(micros);
  // Capped because the parameter is signed: the largest `size_t`, a natural way to say "no bound",
  // would otherwise be bound as -1.
  p.add_int8(static_cast<std::int64_t>(
      std::min<std::size_t>(max_bytes, static_cast<std::size_t>(INT64_MAX))));
  p.add_uuid_array(left_alone.first).add_int8_array(left_alone.second);
  TRY(locked, run(pool_, "lock_action_call_requests", "update:action_call_requests_lock",
                  instances.size(), sql::lock_requests, p));
  TRY(refused_col, locked.column("refused", pg::oid::boolean));
  TRY(vm_col, locked.column("vm_id", pg::oid::uuid));
  std::set<InstanceId> refused;
  std::vector<std::size_t> taken_rows;
  // Two kinds of row are mixed in this result. Of a refused one only `vm_id` is read; its key and
  // request columns are left alone.
  for (std::size_t i = 0; i < locked.size(); ++i) {
    TRY(is_refused, locked.boolean(i, refused_col));
    if (is_refused) {
      TRY(id, read_id<InstanceId>(locked, i, vm_col));
      refused.insert(id);
    } else {
      taken_rows.push_back(i);
    }
  }
  TRY(kc, key_columns_of(locked));
  // The keys left alone are the caller's own business: not listed as held elsewhere either.
  std::vector<Uuid> taken_vm = left_alone.first;
  std::vector<std::int64_t> taken_promise = left_alone.second;
  // The rows just locked join the keys to leave out, so that the second statement does not report
  // this node's own new locks as held elsewhere.
  for (std::size_t i : taken_rows) {
    TRY(key, read_key<ActionCallRequestKey>(locked, i, kc));
    taken_vm.push_back(to_uuid(key.vm_id));
    taken_promise.push_back(static_cast<std::int64_t>(key.promise_state_id));
  }
  // The rows of a refused instance are none of this node's business: not listed as elsewhere.
  std::vector<Uuid> open_uuids;
  for (const InstanceId& id : distinct) {
    if (refused.count(id) == 0) open_uuids.push_back(to_uuid(id));
  }
  // A separate statement that runs after the locks are taken, so it shows the rows as they are
  // then, not as the first statement saw them.
  pg::Params q;
  q.add_uuid_array(open_uuids).add_uuid(to_uuid(owner));
  q.add_uuid_array(taken_vm).add_int8_array(taken_promise);
  TRY(elsewhere,
      run(pool_, "lock_action_call_requests", "select:action_call_requests_held_elsewhere",
          std::nullopt, sql::requests_held_elsewhere, q));

  // One outcome per given instance, in the given order. An instance given more than once gets
  // its locked requests in its first outcome only, so that each is delivered once; every one of
  // its outcomes lists the keys held elsewhere.
  std::vector<VmLockOutcome> out;
  // Maps an instance to the indexes of its outcomes. For instances [A, B, A] it holds A: [0, 2]
  // and B: [1]; A's locked requests go to outcome 0, its keys held elsewhere to outcomes 0 and 2.
  std::map<InstanceId, std::vector<std::size_t>> positions;
  for (const InstanceId& id : instances) {
    // The size before the `push_back` is the index the new outcome gets, so these two lines must
    // stay in this order.
    positions[id].push_back(out.size());
    out.push_back(VmLockOutcome{id, {}, {}, refused.count(id) != 0});
  }
  TRY(en, locked.column("effect_number", pg::oid::int8));
  TRY(rq, locked.column("request", pg::oid::bytea));
  for (std::size_t i : taken_rows) {
    TRY(key, read_key<ActionCallRequestKey>(locked, i, kc));
    TRY(effect, read_unsigned(locked, i, en));
    TRY(request, locked.bytea(i, rq));
    auto it = positions.find(key.vm_id);
    if (it == positions.end()) continue;  // cannot happen: every row belongs to a given instance
    out[it->second.front()].locked.push_back(
        ActionCallRequestRecord{key.vm_id, key.promise_state_id, effect, std::move(request)});
  }
  TRY(other_keys, read_keys<ActionCallRequestKey>(elsewhere));
  for (const ActionCallRequestKey& key : other_keys) {
    auto it = positions.find(key.vm_id);
    if (it == positions.end()) continue;
    for (std::size_t at : it->second) out[at].held_elsewhere.push_back(key);
  }
  return out;
}

// Renews in one statement and settles the unclear keys with a second one. The results are grouped
// by how they were found, not in the order of `keys`, so a caller has to match them by key.
tl::expected<std::vector<RenewalResult>, Error> PostgresBackend::renew_action_call_request_locks(
    std::span<const ActionCallRequestKey> keys, NodeId owner, UtcMicros lock_deadline) const {
  if (keys.empty()) return std::vector<RenewalResult>{};
  const std::vector<ActionCallRequestKey> ordered = sorted(keys);
  TRY(cols, checked_key_columns(std::span<const ActionCallRequestKey>(ordered)));
  const std::int64_t micros = remaining_micros(UtcMicros::now(), lock_deadline);
  pg::Params p;
  p.add_uuid_array(cols.first)
      .add_int8_array(cols.second)
      .add_uuid(to_uuid(owner))
      .add_int8(micros);
  TRY(rows, run(pool_, "renew_action_call_request_locks", "update:action_call_requests_renew",
                keys.size(), sql::renew_requests, p));
  TRY(kc, key_columns_of(rows));
  TRY(renewed_col, rows.column("renewed", pg::oid::boolean));
  TRY(present_col, rows.column("present", pg::oid::boolean));
  TRY(pinned_col, rows.column("pinned", pg::oid::boolean));
  // The renewed keys come first, then every key with what the statement saw of it.
  std::vector<RenewalResult> out;
  std::set<ActionCallRequestKey> renewed_keys;
  std::vector<ActionCallRequestKey> aside;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TRY(key, read_key<ActionCallRequestKey>(rows, i, kc));
    TRY(renewed, rows.boolean(i, renewed_col));
    if (renewed) {
      // The set keeps a key that comes back as renewed more than once to a single result.
      if (renewed_keys.insert(key).second) out.push_back({key, RenewalStatus::renewed});
      continue;
    }
    // The second row of a renewed key is dropped here. That works because the renewed rows come
    // first; in another order such a key would get a second, contradictory status.
    if (renewed_keys.count(key) != 0) continue;
    TRY(present, rows.boolean(i, present_col));
    TRY(pinned, rows.boolean(i, pinned_col));
    // A row that no longer exists is `gone` whatever its other columns say, so this test precedes
    // the one on the pin.
    if (!present) {
      out.push_back({key, RenewalStatus::gone});
    } else if (!pinned) {
      out.push_back({key, RenewalStatus::not_pinned});
    } else {
      // The row was there and yet was not renewed. What the first statement saw does not settle
      // why, so the key is looked up afresh.
      aside.push_back(key);
    }
  }
  if (aside.empty()) return out;
  TRY(vcols, checked_key_columns(std::span<const ActionCallRequestKey>(aside)));
  pg::Params q;
  q.add_uuid_array(vcols.first).add_int8_array(vcols.second);
  TRY(verified, run(pool_, "renew_action_call_request_locks", "select:action_call_requests_verify",
                    std::nullopt, sql::verify_requests, q));
  TRY(vkc, key_columns_of(verified));
  TRY(vpresent, verified.column("present", pg::oid::boolean));
  TRY(vlocked, verified.column("locked_by", pg::oid::uuid));
  for (std::size_t i = 0; i < verified.size(); ++i) {
    TRY(key, read_key<ActionCallRequestKey>(verified, i, vkc));
    TRY(present, verified.boolean(i, vpresent));
    TRY(locked_by, verified.opt_uuid(i, vlocked));
    // `unconfirmed` means that the row still names this node as its locker although the renewal
    // did not go through. A row with no locker at all has an empty `locked_by`, which equals no
    // UUID, and so answers `held_elsewhere`.
    RenewalStatus status = !present                      ? RenewalStatus::gone
                           : locked_by == to_uuid(owner) ? RenewalStatus::unconfirmed
                                                         : RenewalStatus::held_elsewhere;
    out.push_back({key, status});
  }
  return out;
}

// --- completions

tl::expected<RecordedCompletions, Error> PostgresBackend::record_completions(
    std::span<const CompletionRecord> completions, const Attempt& attempt) const {
  if (completions.empty()) return RecordedCompletions{};
  // Run over the whole batch before the insert: a number out of range stores nothing, and `bind`
  // can cast without checking.
  for (const CompletionRecord& c : completions) {
    TRY_VOID(to_bigint(c.key.promise_state_id, "promise_state_id"));
    TRY_VOID(to_bigint(c.effect_number, "effect_number"));
  }
  const auto key_of = [](const CompletionRecord& c) { return c.key; };
  const KeyOrder order = key_order(completions, key_of);
  // A later item of a repeated key is compared with the first like a replay with a stored row.
  std::set<CompletionKey> effect_diverging, result_diverging;
  // A differing effect number outranks a differing result: the first makes the call fail, the
  // second is only reported while the first result stays.
  for (const auto& [later, first] : order.repeats) {
    if (completions[later].effect_number != completions[first].effect_number) {
      effect_diverging.insert(completions[later].key);
    } else if (completions[later].execution_result != completions[first].execution_result) {
      result_diverging.insert(completions[later].key);
    }
  }
  const auto bind = [&](const std::vector<std::size_t>& positions, pg::Params& p) {
    RecordColumns cols;
    cols.reserve(positions.size());
    for (std::size_t i : positions) {
      const CompletionRecord& c = completions[i];
      cols.vm_id.push_back(to_uuid(c.key.vm_id));
      cols.promise_state_id.push_back(static_cast<std::int64_t>(c.key.promise_state_id));
      cols.effect_number.push_back(static_cast<std::int64_t>(c.effect_number));
      cols.blob.push_back(&c.execution_result);
    }
    p.add_uuid_array(cols.vm_id).add_int8_array(cols.promise_state_id);
    p.add_int8_array(cols.effect_number).add_bytea_array(blob_spans(cols.blob));
  };

  pg::Params p;
  bind(order.first, p);
  // The same `attempt` governs this statement and the divergence check below, so both follow the
  // caller's limits.
  TRY(rows, run(pool_, "record_completions", "insert:action_call_completions", completions.size(),
                sql::insert_completions, p, timed::yes, attempt));
  // Each key comes back once: inserted, or held (not written); any other was already stored.
  TRY(kc, key_columns_of(rows));
  TRY(held_col, rows.column("held", pg::oid::boolean));
  std::set<CompletionKey> inserted, held;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TRY(key, read_key<CompletionKey>(rows, i, kc));
    TRY(is_held, rows.boolean(i, held_col));
    (is_held ? held : inserted).insert(key);
  }
  // Runs the check only when some distinct key was neither inserted nor held. With 4 distinct
  // keys, 2 inserted and 1 held, exactly one stored key remains to be compared.
  if (inserted.size() + held.size() != order.first.size()) {
    std::vector<std::size_t> conflicted;
    for (std::size_t i : order.first) {
      if (inserted.count(completions[i].key) == 0 && held.count(completions[i].key) == 0) {
        conflicted.push_back(i);
      }
    }
    pg::Params q;
    bind(conflicted, q);
    TRY(diverging, run(pool_, "record_completions", "select:action_call_completions_divergence",
                       std::nullopt, sql::completions_divergence, q, timed::yes, attempt));
    TRY(dc, key_columns_of(diverging));
    TRY(effect_col, diverging.column("effect_diverges", pg::oid::boolean));
    // A row here is a stored completion that differs in some way; the flag says whether it is the
    // effect number or merely the result. An identical one returns no row and is not reported at
    // all.
    for (std::size_t i = 0; i < diverging.size(); ++i) {
      TRY(key, read_key<CompletionKey>(diverging, i, dc));
      TRY(effect, diverging.boolean(i, effect_col));
      (effect ? effect_diverging : result_diverging).insert(key);
    }
  }
  // Completions inserted above stay stored even though the call fails. The error names just the
  // diverging effect numbers; held keys and differing results are not reported with it.
  if (!effect_diverging.empty()) {
    return tl::unexpected(
        Error(DivergentEffectNumber{in_batch_order(completions, effect_diverging, key_of)}));
  }
  return RecordedCompletions{in_batch_order(completions, result_diverging, key_of),
                             in_batch_order(completions, held, key_of)};
}

// Reads the stored completions in rounds, each statement bounded by `max_bytes`. The bound applies
// to one statement, not to the whole result, which grows until all keys have been asked about.
// Keys without a stored completion are simply absent.
tl::expected<std::vector<CompletionRecord>, Error> PostgresBackend::poll_completions(
    std::span<const CompletionKey> keys, std::size_t max_bytes) const {
  std::vector<CompletionRecord> out;
  const auto bound = static_cast<std::int64_t>(
      std::min<std::size_t>(max_bytes, static_cast<std::size_t>(INT64_MAX)));
  // Each statement answers for the keys up to its last row; the next one starts after it.
  while (!keys.empty()) {
    // Rebuilt in each round, because `n` in the rows is a position, counted from 1, within the
    // keys bound this time.
    TRY(cols, checked_key_columns(keys));
    pg::Params p;
    p.add_uuid_array(cols.first).add_int8_array(cols.second).add_int8(bound);
    TRY(rows, run(pool_, "poll_completions", "select:action_call_completions_poll", keys.size(),
                  sql::poll_completions, p));
    // None of the remaining keys has a completion, so there is nothing to go on to.
    if (rows.size() == 0) break;
    TRY(kc, key_columns_of(rows));
    TRY(en, rows.column("effect_number", pg::oid::int8));
    TRY(res, rows.column("execution_result", pg::oid::bytea));
    TRY(nc, rows.column("n", pg::oid::int8));
    TRY(fc, rows.column("found", pg::oid::int8));
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      TRY(key, read_key<CompletionKey>(rows, i, kc));
      TRY(effect, read_unsigned(rows, i, en));
      TRY(result, rows.bytea(i, res));
      TRY(n, read_unsigned(rows, i, nc));
      out.push_back(CompletionRecord{key, effect, std::move(result)});
      // Taken from the last row read, so the statement must return its rows in ascending order of
      // `n`; otherwise the next round would ask for some keys again and return them twice.
      last = n;
    }
    TRY(found, read_unsigned(rows, 0, fc));
    // `found` is the number of completions the statement saw, `rows` those that fitted. Given 10
    // keys, two rows at positions 2 and 5 and `found` = 4, the next round starts at the sixth key.
    // A `last` of 0 would leave the keys unchanged and loop for ever, and one at the end leaves no
    // keys to ask about.
    if (found <= rows.size() || last == 0 || last >= keys.size()) break;
    keys = keys.subspan(last);
  }
  return out;
}

// The keys are sorted first because the delete locks rows, and overlapping calls should take them
// in one order. The statement's rows are not looked at, so a key without a stored completion goes
// unnoticed and acknowledging again is not an error.
tl::expected<void, Error> PostgresBackend::ack_completions(
    std::span<const CompletionKey> keys) const {
  if (keys.empty()) return {};
  const std::vector<CompletionKey> ordered = sorted(keys);
  TRY(cols, checked_key_columns(std::span<const CompletionKey>(ordered)));
  pg::Params p;
  p.add_uuid_array(cols.first).add_int8_array(cols.second);
  TRY_VOID(run(pool_, "ack_completions", "delete:action_call_completions_ack", keys.size(),
               sql::ack_completions, p));
  return {};
}

// --- sleeps

tl::expected<void, Error> PostgresBackend::record_sleeps(std::span<const SleepItem> sleeps) const {
  if (sleeps.empty()) return {};
  // As with requests and completions, the check covers the whole batch before anything is written
  // and backs the casts below.
  for (const SleepItem& s : sleeps) {
    TRY_VOID(to_bigint(s.key.promise_state_id, "promise_state_id"));
    TRY_VOID(to_bigint(s.effect_number, "effect_number"));
  }
  const auto key_of = [](const SleepItem& s) { return s.key; };
  const KeyOrder order = key_order(sleeps, key_of);
  // A later item of a repeated key is compared with the first like a replay with a stored row:
  // only the effect number counts, the first wake instant stands.
  std::set<SleepKey> diverging;
  for (const auto& [later, first] : order.repeats) {
    if (sleeps[later].effect_number != sleeps[first].effect_number) {
      diverging.insert(sleeps[later].key);
    }
  }
  // One reading of the clock for the batch, so that two sleeps with the same wake time get the
  // same offset.
  const UtcMicros now = UtcMicros::now();
  RecordColumns cols;
  cols.reserve(order.first.size());
  for (std::size_t i : order.first) {
    const SleepItem& s = sleeps[i];
    cols.vm_id.push_back(to_uuid(s.key.vm_id));
    cols.promise_state_id.push_back(static_cast<std::int64_t>(s.key.promise_state_id));
    cols.effect_number.push_back(static_cast<std::int64_t>(s.effect_number));
    cols.wake_micros.push_back(remaining_micros(now, s.wake_at));
  }
  pg::Params p;
  p.add_uuid_array(cols.vm_id).add_int8_array(cols.promise_state_id);
  p.add_int8_array(cols.effect_number).add_int8_array(cols.wake_micros);
  TRY(rows,
      run(pool_, "record_sleeps", "insert:sleep_requests", sleeps.size(), sql::insert_sleeps, p));
  // Fewer rows than distinct keys means that some were already recorded; those are picked out by
  // their absence and compared by effect number.
  if (rows.size() != order.first.size()) {
    TRY(inserted_list, read_keys<SleepKey>(rows));
    const std::set<SleepKey> inserted(inserted_list.begin(), inserted_list.end());
    RecordColumns conflicted;
    // `cols` was filled in the order of `order.first`, so index j names the same sleep in both and
    // the converted values can be used again. The wake offsets are left out, as they play no part
    // in the comparison.
    for (std::size_t j = 0; j < order.first.size(); ++j) {
      if (inserted.count(sleeps[order.first[j]].key) != 0) continue;
      conflicted.vm_id.push_back(cols.vm_id[j]);
      conflicted.promise_state_id.push_back(cols.promise_state_id[j]);
      conflicted.effect_number.push_back(cols.effect_number[j]);
    }
    pg::Params q;
    q.add_uuid_array(conflicted.vm_id).add_int8_array(conflicted.promise_state_id);
    q.add_int8_array(conflicted.effect_number);
    TRY(rows_diverging, run(pool_, "record_sleeps", "select:sleep_requests_divergence",
                            std::nullopt, sql::sleeps_divergence, q));
    TRY(keys, read_keys<SleepKey>(rows_diverging));
    diverging.insert(keys.begin(), keys.end());
  }
  // The new sleeps of the batch are stored by now and stay so; the error lists the diverging keys
  // alone.
  if (!diverging.empty()) {
    return tl::unexpected(
        Error(DivergentSleepEffectNumber{in_batch_order(sleeps, diverging, key_of)}));
  }
  return {};
}

// Returns the given sleeps that are due. No instant is passed, so this node's clock has no say in
// it; the answer rests with the database.
tl::expected<std::vector<SleepKey>, Error> PostgresBackend::poll_due_sleeps(
    std::span<const SleepKey> keys) const {
  if (keys.empty()) return std::vector<SleepKey>{};
  TRY(cols, checked_key_columns(keys));
  pg::Params p;
  p.add_uuid_array(cols.first).add_int8_array(cols.second);
  TRY(rows, run(pool_, "poll_due_sleeps", "select:sleep_requests_poll", keys.size(),
                sql::poll_due_sleeps, p));
  return read_keys<SleepKey>(rows);
}

// Keys without a recorded sleep get no entry, so the result may be shorter than `keys` and has to
// be matched by key.
tl::expected<std::vector<SleepWake>, Error> PostgresBackend::sleep_wakes(
    std::span<const SleepKey> keys) const {
  if (keys.empty()) return std::vector<SleepWake>{};
  TRY(cols, checked_key_columns(keys));
  pg::Params p;
  p.add_uuid_array(cols.first).add_int8_array(cols.second);
  TRY(rows,
      run(pool_, "sleep_wakes", "select:sleep_requests_wakes", keys.size(), sql::sleep_wakes, p));
  TRY(key_cols, key_columns_of(rows));
  TRY(remaining, rows.column("remaining_micros", pg::oid::int8));
  // Read after the rows have arrived, so the wake instants come out later, not earlier, by the
  // time the answer took.
  const UtcMicros now = UtcMicros::now();
  std::vector<SleepWake> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TRY(key, read_key<SleepKey>(rows, i, key_cols));
    TRY(micros, rows.int8(i, remaining));
    std::int64_t wake = 0;
    // Saturates instead of overflowing. `now` is a present-day instant plus an offset, so the sign
    // of the offset tells which end was passed: a huge positive one gives INT64_MAX.
    if (__builtin_add_overflow(now.micros, micros, &wake)) {
      wake = micros > 0 ? INT64_MAX : INT64_MIN;
    }
    out.push_back(SleepWake{key, UtcMicros{wake}});
  }
  return out;
}

// Sorted and deleted like `ack_completions`, with the rows likewise ignored, so repeating an
// acknowledgement does no harm.
tl::expected<void, Error> PostgresBackend::ack_sleeps(std::span<const SleepKey> keys) const {
  if (keys.empty()) return {};
  const std::vector<SleepKey> ordered = sorted(keys);
  TRY(cols, checked_key_columns(std::span<const SleepKey>(ordered)));
  pg::Params p;
  p.add_uuid_array(cols.first).add_int8_array(cols.second);
  TRY_VOID(run(pool_, "ack_sleeps", "delete:sleep_requests_ack", keys.size(), sql::ack_sleeps, p));
  return {};
}

// --- snapshots, executables, outcomes

// A large snapshot is split into chunks (`chunks::split`), which are written ahead of the
// snapshot's own statement, only those its instance does not hold yet, in statements of at most
// `chunk_statement_bytes` bytes each (one chunk at least; a first store of a large state does not
// make one statement of it all). The snapshot's statement then names them, checks that they are all
// there and removes the instance's chunks it no longer names. An instance whose chunks another
// writer removed meanwhile is stored once more, writing all its chunks; a second such loss fails
// the call.
tl::expected<std::vector<InstanceId>, Error> PostgresBackend::store_snapshots(
    std::span<const SnapshotItem> snapshots, std::optional<NodeId> pinned_by,
    std::size_t chunk_statement_bytes) const {
  if (snapshots.empty()) return std::vector<InstanceId>{};
  // An instance given twice is stored from its last item.
  std::vector<const SnapshotItem*> items = by_instance(snapshots);
  // `unique` over reverse iterators keeps the last entry of each instance and gathers the kept
  // ones at the back. From [A1, A2, B1] it keeps A2 and B1, `last.base()` points at A2, and the
  // erase drops what lies before it; the instance order is kept.
  const auto last = std::unique(
      items.rbegin(), items.rend(),
      [](const SnapshotItem* a, const SnapshotItem* b) { return a->vm_id == b->vm_id; });
  items.erase(items.begin(), last.base());
  std::vector<SnapshotPlan> plans;
  plans.reserve(items.size());
  for (const SnapshotItem* s : items) plans.push_back(plan_snapshot(*s));
  // NULL stands for "not conditioned on a pin". The parameter is always bound, since the later
  // parameters depend on their position.
  const auto add_node = [&](pg::Params& p) {
    if (pinned_by) {
      p.add_uuid(to_uuid(*pinned_by));
    } else {
      p.add_null(pg::oid::uuid);
    }
  };

  // Writes the chunks of `batch` that are not stored yet (all of them with `rewrite`), then the
  // rows; returns the instances refused for their pin and those found incomplete.
  const auto store = [&](const std::vector<const SnapshotPlan*>& batch, bool rewrite)
      -> tl::expected<std::pair<std::set<InstanceId>, std::vector<const SnapshotPlan*>>, Error> {
    // Collects refusals from the chunk statements and the row statement alike; being a set, it
    // holds an instance once however often it is reported.
    std::set<InstanceId> refused;
    std::vector<Uuid> chunk_ids;
    std::vector<std::optional<std::span<const std::uint8_t>>> chunk_hashes;
    // One entry per plan, parallel to the row arrays bound at the end, and 0 for a snapshot stored
    // whole. It counts distinct chunks: a list of h1, h2, h1 gives 2, the number of chunk rows
    // that must exist.
    std::vector<std::int64_t> named;
    for (const SnapshotPlan* plan : batch) {
      named.push_back(static_cast<std::int64_t>(plan->distinct.size()));
      for (const chunks::Chunk* c : plan->distinct) {
        chunk_ids.push_back(to_uuid(plan->item->vm_id));
        chunk_hashes.emplace_back(hash_span(c->hash));
      }
    }
    if (!chunk_ids.empty()) {
      std::set<std::pair<InstanceId, chunks::Hash>> stored;
      // A rewrite does not ask what is stored: the first answer was overtaken by another writer,
      // so all chunks are sent again.
      if (!rewrite) {
        pg::Params p;
        p.add_uuid_array(chunk_ids).add_bytea_array(chunk_hashes);
        TRY(rows, run(pool_, "store_snapshots", "select:vm_runtime_snapshot_chunks_stored",
                      chunk_ids.size(), sql::stored_chunks, p));
        TRY(vm_col, rows.column("vm_id", pg::oid::uuid));
        TRY(hash_col, rows.column("chunk_hash", pg::oid::bytea));
        for (std::size_t i = 0; i < rows.size(); ++i) {
          TRY(vm_id, read_id<InstanceId>(rows, i, vm_col));
          TRY(hash, rows.bytea(i, hash_col));
          stored.emplace(vm_id, to_hash(hash));
        }
      }
      // The missing chunks in key order, in statements of bounded size.
      std::vector<Uuid> ids;
      std::vector<std::optional<std::span<const std::uint8_t>>> hashes, bytes;
      // The bytes gathered in the three arrays so far; `flush` must reset it along with them.
      std::size_t pending = 0;
      const auto flush = [&]() -> tl::expected<void, Error> {
        if (ids.empty()) return {};
        pg::Params p;
        p.add_uuid_array(ids).add_bytea_array(hashes).add_bytea_array(bytes);
        add_node(p);
        TRY(rows, run(pool_, "store_snapshots", "insert:vm_runtime_snapshot_chunks", ids.size(),
                      sql::insert_chunks, p));
        TRY(col, rows.column("vm_id", pg::oid::uuid));
        // The rows of this statement name refused instances, not written chunks.
        for (std::size_t i = 0; i < rows.size(); ++i) {
          TRY(id, read_id<InstanceId>(rows, i, col));
          refused.insert(id);
        }
        ids.clear();
        hashes.clear();
        bytes.clear();
        pending = 0;
        return {};
      };
      for (const SnapshotPlan* plan : batch) {
        const InstanceId vm_id = plan->item->vm_id;
        for (const chunks::Chunk* c : plan->distinct) {
          // No further chunks are sent for an instance whose pin has been refused, as its snapshot
          // will not be stored.
          if (refused.count(vm_id) != 0) break;
          if (stored.count({vm_id, c->hash}) != 0) continue;
          // With a bound of 1000 and chunks of 400 bytes, the third would make 1200, so the first
          // two are sent before it is added. The test on `pending` lets a chunk larger than the
          // bound go alone instead of flushing nothing.
          if (pending > 0 && pending + c->size > chunk_statement_bytes) {
            TRY_VOID(flush());
            // The flush may just have refused this very instance, so it is looked at again before
            // its next chunk is gathered.
            if (refused.count(vm_id) != 0) break;
          }
          ids.push_back(to_uuid(vm_id));
          hashes.emplace_back(hash_span(c->hash));
          bytes.emplace_back(
              std::span<const std::uint8_t>(plan->item->snapshot).subspan(c->offset, c->size));
          pending += c->size;
        }
      }
      // Sends what the loop left below the bound. It must come before the row statement, which
      // checks that all the chunks are there.
      TRY_VOID(flush());
    }

    std::vector<Uuid> ids;
    std::vector<std::optional<std::span<const std::uint8_t>>> blobs, lists;
    for (const SnapshotPlan* plan : batch) {
      ids.push_back(to_uuid(plan->item->vm_id));
      // A chunked row gets empty bytes, not NULL: `read_for_revival` takes NULL bytes for "no
      // snapshot", and `snapshot_bytes` takes a NULL list for "stored whole". Exactly one of the
      // two forms must be written.
      if (plan->chunked) {
        blobs.emplace_back(std::span<const std::uint8_t>());
        lists.emplace_back(std::span<const std::uint8_t>(plan->list));
      } else {
        blobs.emplace_back(std::span<const std::uint8_t>(plan->item->snapshot));
        lists.emplace_back(std::nullopt);
      }
    }
    // The chunk arrays are not part of this check: they hold one entry per chunk and not per
    // instance, and are parallel only to each other.
    TRY_VOID(pg::check_parallel({ids.size(), blobs.size(), lists.size(), named.size()}));
    pg::Params p;
    p.add_uuid_array(ids).add_bytea_array(blobs);
    add_node(p);
    p.add_bytea_array(lists).add_uuid_array(chunk_ids).add_bytea_array(chunk_hashes);
    p.add_int8_array(named);
    TRY(rows, run(pool_, "store_snapshots", "update:vm_runtime_snapshots_snapshot", batch.size(),
                  sql::store_snapshots, p));
    TRY(col, rows.column("vm_id", pg::oid::uuid));
    TRY(incomplete_col, rows.column("incomplete", pg::oid::boolean));
    std::set<InstanceId> incomplete;
    // An instance that was stored returns no row; each row is either an incomplete instance or a
    // refused one.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      TRY(id, read_id<InstanceId>(rows, i, col));
      TRY(is_incomplete, rows.boolean(i, incomplete_col));
      (is_incomplete ? incomplete : refused).insert(id);
    }
    std::vector<const SnapshotPlan*> again;
    for (const SnapshotPlan* plan : batch) {
      if (incomplete.count(plan->item->vm_id) != 0) again.push_back(plan);
    }
    return std::make_pair(std::move(refused), std::move(again));
  };

  std::vector<const SnapshotPlan*> batch;
  // Pointers into `plans`, which is complete by now and must not grow while they are in use.
  for (const SnapshotPlan& plan : plans) batch.push_back(&plan);
  TRY(first, store(batch, false));
  std::set<InstanceId> refused = std::move(first.first);
  // Only the incomplete instances are stored again; the others of the batch are already done.
  if (!first.second.empty()) {
    TRY(second, store(first.second, true));
    refused.insert(second.first.begin(), second.first.end());
    // The error names the first instance concerned, and the refusals collected so far are not
    // returned with it. The other snapshots of the batch stay stored.
    if (!second.second.empty()) {
      return tl::unexpected(Error(SnapshotChunks{
          second.second.front()->item->vm_id, "chunks removed by another writer while storing"}));
    }
  }
  return std::vector<InstanceId>(refused.begin(), refused.end());
}

// The statement returns a row for each instance that holds the offered outcome or was refused. An
// instance without a row therefore has a different outcome stored, which is how `differing` is
// worked out.
tl::expected<RecordedOutcomes, Error> PostgresBackend::record_outcomes(
    std::span<const OutcomeItem> outcomes, std::optional<NodeId> pinned_by) const {
  if (outcomes.empty()) return RecordedOutcomes{};
  std::vector<Uuid> ids;
  std::vector<const Bytes*> values, exceptions;
  // Sorted by instance but with repeats kept: the same instance twice makes the database reject
  // the whole batch, which `Error::is_invalid_batch` recognises.
  for (const OutcomeItem* o : by_instance(outcomes)) {
    ids.push_back(to_uuid(o->vm_id));
    bool is_value = o->outcome.kind == Outcome::Kind::value;
    // Exactly one of the two arrays gets the bytes and the other NULL, so that the columns tell a
    // returned value from an exception, even when the bytes are empty.
    values.push_back(is_value ? &o->outcome.bytes : nullptr);
    exceptions.push_back(is_value ? nullptr : &o->outcome.bytes);
  }
  TRY_VOID(pg::check_parallel({ids.size(), values.size(), exceptions.size()}));
  pg::Params p;
  p.add_uuid_array(ids).add_bytea_array(blob_spans(values)).add_bytea_array(blob_spans(exceptions));
  if (pinned_by) {
    p.add_uuid(to_uuid(*pinned_by));
  } else {
    p.add_null(pg::oid::uuid);
  }
  TRY(rows, run(pool_, "record_outcomes", "upsert:vm_execution_results_outcome", outcomes.size(),
                sql::record_outcomes, p));
  TRY(col, rows.column("vm_id", pg::oid::uuid));
  TRY(refused_col, rows.column("refused", pg::oid::boolean));
  std::set<InstanceId> kept, refused;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TRY(id, read_id<InstanceId>(rows, i, col));
    TRY(is_refused, rows.boolean(i, refused_col));
    (is_refused ? refused : kept).insert(id);
  }
  RecordedOutcomes out;
  for (const OutcomeItem& o : outcomes) {
    if (refused.count(o.vm_id) != 0) {
      out.refused.push_back(o.vm_id);
    } else if (kept.count(o.vm_id) == 0) {
      out.differing.push_back(o.vm_id);
    }
  }
  return out;
}

// Reads one instance's snapshot with its executable. Rows with part 0 are the snapshot row and
// those from 1 on its chunks. Unlike `read_for_revival`, a snapshot whose chunks do not read back
// whole fails this call.
tl::expected<ReviveData, Error> PostgresBackend::load_for_revive(InstanceId vm_id) const {
  pg::Params p;
  p.add_uuid(to_uuid(vm_id));
  TRY(rows, run(pool_, "load_for_revive", "select:vm_runtime_snapshots_for_revive", std::nullopt,
                sql::load_for_revive, p));
  if (rows.size() == 0) return tl::unexpected(Error(NotFound{"vm runtime snapshot", vm_id.uuid()}));
  TRY(part_col, rows.column("part", pg::oid::int8));
  TRY(bytes_col, rows.column("bytes", pg::oid::bytea));
  TRY(list_col, rows.column("chunks", pg::oid::bytea));
  TRY(exe, rows.column("executable_id", pg::oid::uuid));
  // The index of the snapshot row, found by its part number, so it need not come first.
  std::optional<std::size_t> head;
  std::vector<std::pair<std::int64_t, Bytes>> parts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TRY(part, rows.int8(i, part_col));
    if (part == 0) {
      head = i;
      continue;
    }
    TRY(bytes, rows.bytea(i, bytes_col));
    parts.emplace_back(part, std::move(bytes));
  }
  // Chunks without a snapshot row are no snapshot: the instance counts as not found, as if there
  // were no rows.
  if (!head) return tl::unexpected(Error(NotFound{"vm runtime snapshot", vm_id.uuid()}));
  TRY(own, rows.bytea(*head, bytes_col));
  TRY(list, rows.opt_bytea(*head, list_col));
  TRY(snapshot, snapshot_bytes(vm_id, std::move(own), list, std::move(parts)));
  TRY(executable_id, read_id<WorkflowVersionId>(rows, *head, exe));
  return ReviveData{std::move(snapshot), executable_id};
}

// Reads many instances in rounds bounded by `max_bytes` and gives one entry per given instance, in
// the given order. An instance for which no row comes back gets an entry that is neither finished
// nor has data, so the caller can always match by position.
tl::expected<std::vector<RevivalRead>, Error> PostgresBackend::read_for_revival(
    std::span<const InstanceId> instances, std::size_t max_bytes) const {
  if (instances.empty()) return std::vector<RevivalRead>{};
  std::vector<InstanceId> distinct = sorted(instances);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const auto bound = static_cast<std::int64_t>(
      std::min<std::size_t>(max_bytes, static_cast<std::size_t>(INT64_MAX)));
  std::map<InstanceId, RevivalRead> read;
  // Each statement reads the instances up to the last one it returns; the next one starts after
  // it.
  for (std::span<const InstanceId> rest(distinct); !rest.empty();) {
    pg::Params p;
    p.add_uuid_array(uuids(rest)).add_int8(bound);
    TRY(rows, run(pool_, "read_for_revival", "select:vm_runtime_snapshots_for_revival", rest.size(),
                  sql::read_for_revival, p));
    if (rows.size() == 0) break;
    TRY(vm_col, rows.column("vm_id", pg::oid::uuid));
    TRY(n_col, rows.column("n", pg::oid::int8));
    TRY(finished_col, rows.column("finished", pg::oid::boolean));
    TRY(part_col, rows.column("part", pg::oid::int8));
    TRY(bytes_col, rows.column("bytes", pg::oid::bytea));
    TRY(list_col, rows.column("chunks", pg::oid::bytea));
    TRY(exe_col, rows.column("executable_id", pg::oid::uuid));
    // Each instance's row, then its chunks.
    std::map<InstanceId, std::size_t> heads;
    std::map<InstanceId, std::vector<std::pair<std::int64_t, Bytes>>> parts;
    // The furthest position reached. Taking the maximum makes the order of the rows irrelevant, in
    // contrast to `poll_completions`, which takes the last row's.
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      TRY(vm_id, read_id<InstanceId>(rows, i, vm_col));
      TRY(n, read_unsigned(rows, i, n_col));
      last = std::max(last, n);
      TRY(part, rows.int8(i, part_col));
      if (part == 0) {
        // Only the row's index is kept; its columns are read below, once all its chunks have been
        // gathered.
        heads.insert_or_assign(vm_id, i);
        continue;
      }
      TRY(bytes, rows.bytea(i, bytes_col));
      parts[vm_id].emplace_back(part, std::move(bytes));
    }
    for (const auto& [vm_id, i] : heads) {
      TRY(finished, rows.boolean(i, finished_col));
      RevivalRead r{vm_id, finished, std::nullopt, std::nullopt};
      TRY(own, rows.opt_bytea(i, bytes_col));
      // NULL bytes mean that there is no snapshot to read, and `data` stays empty. A chunked
      // snapshot has empty bytes, not NULL, and so passes this test.
      if (own) {
        TRY(list, rows.opt_bytea(i, list_col));
        // `parts[vm_id]` creates an empty entry for an instance without chunks, which is right for
        // a snapshot stored whole and reported as missing chunks for one with a list.
        auto snapshot = snapshot_bytes(vm_id, std::move(*own), list, std::move(parts[vm_id]));
        // Only a snapshot that does not read back whole is confined to its own entry; any other
        // error fails the whole call.
        if (!snapshot && snapshot.error().get<SnapshotChunks>() != nullptr) {
          r.unreadable = snapshot.error().message();
        } else {
          if (!snapshot) return tl::unexpected(std::move(snapshot.error()));
          TRY(executable_id, read_id<WorkflowVersionId>(rows, i, exe_col));
          r.data = ReviveData{std::move(*snapshot), executable_id};
        }
      }
      read.insert_or_assign(vm_id, std::move(r));
    }
    // Positions count from 1 within `rest`: with 8 instances left and `last` = 3, the next
    // statement starts at the fourth. A `last` of 0 would repeat the same statement for ever.
    if (last == 0 || last >= rest.size()) break;
    rest = rest.subspan(last);
  }
  // An instance given twice gets a copy of its first read.
  std::vector<RevivalRead> out;
  out.reserve(instances.size());
  std::map<InstanceId, std::size_t> first;
  for (const InstanceId& id : instances) {
    // Copies from `out` and not from `read`, whose entry was moved away when the instance was
    // first met.
    if (auto seen = first.find(id); seen != first.end()) {
      out.push_back(out[seen->second]);
      continue;
    }
    first.emplace(id, out.size());
    auto it = read.find(id);
    out.push_back(it == read.end() ? RevivalRead{id, false, std::nullopt, std::nullopt}
                                   : std::move(it->second));
  }
  return out;
}

// Counted but not timed, being the one statement run with `timed::no`. An id without a row is
// `NotFound`, and the check also guards the reads of row 0 below.
tl::expected<StoredExecutable, Error> PostgresBackend::load_executable(WorkflowVersionId id) const {
  pg::Params p;
  p.add_uuid(to_uuid(id));
  TRY(rows, run(pool_, "load_executable", "select:vm_executables_by_id", std::nullopt,
                sql::load_executable, p, timed::no));
  if (rows.size() == 0) return tl::unexpected(Error(NotFound{"vm executable", id.uuid()}));
  TRY(col, rows.column("bytecode", pg::oid::bytea));
  TRY(name_col, rows.column("name", pg::oid::text));
  TRY(version_col, rows.column("version", pg::oid::text));
  TRY(bytecode, rows.bytea(0, col));
  TRY(name, rows.text(0, name_col));
  TRY(version, rows.text(0, version_col));
  return StoredExecutable{std::move(bytecode), std::move(name), std::move(version)};
}

}  // namespace trelvon::backend_postgres
