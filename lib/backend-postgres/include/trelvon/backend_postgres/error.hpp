// The store's error: a database failure, a number that does not fit its column, a divergent
// re-recording, a missing row, a nil UUID read back where an id is expected, or a negative
// row limit.
//
// Messages: "database error: {}", "value out of range for the database column: {}",
// "diverging payloads for already-recorded action call requests: [..]",
// "diverging effect numbers for already-recorded completions: [..]",
// "diverging effect numbers for already-recorded sleeps: [..]", "{what} {id} not found",
// "nil uuid read from {column} where an id is expected", "limit must not be negative, got {}",
// "snapshot chunks of {vm_id}: {detail}".
#pragma once

#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/postgres_pool/error.hpp>

#include <string>
#include <variant>
#include <vector>

namespace trelvon::backend_postgres {

struct DatabaseFailure {
  postgres_pool::Error error;
};
struct OutOfRange {
  std::string detail;
};
struct DivergentPayload {
  std::vector<ActionCallRequestKey> keys;
  // The batch's other keys that were already recorded identically (not inserted by it).
  std::vector<ActionCallRequestKey> replayed = {};
  // The batch's keys refused for their instance's pin (nothing written).
  std::vector<ActionCallRequestKey> refused = {};
};
struct DivergentEffectNumber {
  std::vector<CompletionKey> keys;
};
struct DivergentSleepEffectNumber {
  std::vector<SleepKey> keys;
};
struct NotFound {
  std::string what;  // "vm runtime snapshot", "vm executable"
  ids::Uuid id;
};
// A negative row limit, refused before any statement.
struct NegativeLimit {
  std::int64_t limit = 0;
};
// A row held the nil UUID in an id column; no identifier can carry it.
struct NilId {
  std::string column;  // "workload_id", "executable_id", ...
};

// A snapshot stored as chunks that does not read back whole (a chunk missing, or not the one its
// row names), or whose chunks another writer kept removing while it was being stored.
struct SnapshotChunks {
  InstanceId vm_id;
  std::string detail;
};

// A configured lock or pin time-to-live out of range, found when the configuration is
// checked at start-up (`validate_ttl`): "{setting} must be between 1 and {max_millis}
// milliseconds, got {millis}".
struct InvalidTtl {
  std::string setting;
  std::int64_t millis = 0;
  std::int64_t max_millis = 0;

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
};

class Error {
 public:
  using Variant =
      std::variant<DatabaseFailure, OutOfRange, DivergentPayload, DivergentEffectNumber,
                   DivergentSleepEffectNumber, NotFound, NilId, NegativeLimit, SnapshotChunks>;

  Error(postgres_pool::Error e)
      : v_(DatabaseFailure{std::move(e)}) {}  // NOLINT: implicit on purpose
  template <typename T>
  requires std::is_constructible_v<Variant, T> Error(T v) : v_(std::move(v)) {}  // NOLINT

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // For outcome recording: a batch the database rejects as a whole and that a retry cannot
  // fix (the same instance twice: SQLSTATE 21000). Every other error is transient.
  bool is_invalid_batch() const;
  // A statement that gave up waiting, for a lock (the pool's lock timeout, SQLSTATE 55P03) or
  // for its answer (cancelled at the pool's statement time limit, 57014): it took no effect, and
  // running it again later is safe.
  bool gave_up_waiting() const;
  // A statement that outlived the pool's statement time limit (cancelled there, or its
  // connection given up when not even the cancel was answered in time,
  // `postgres_pool::Error::outlived_statement_limit`): too slow for the server as it is now, so
  // the writer sends less (`batcher::StatementBound`).
  bool outlived_statement_limit() const;

  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace trelvon::backend_postgres
