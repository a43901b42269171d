// Reading runs' outcomes from `vm_execution_results`, many instances per statement.
//
//   OutcomePollingService outcomes{backend, MsgPackCodec{}};
//   auto polled = outcomes.poll_outcomes(ids);   // the stored rows among the first ids
//   ids = ids.subspan(polled->answered);          // the rest, in the next statement
//   auto found = outcomes.find_existing_vm_runtimes(ids_without_a_row);
//   auto outcome = row_outcome(codec, id, row);          // the decoded value or exception
//
// A poll is "poll:vm_execution_results" for a list of ids, carrying at most its bytes of
// outcomes; an existence check is "select:vm_runtime_snapshots_existing", also for a list. The
// waiting itself (which ids to poll when, the existence check once per wait, the answers) is
// `OutcomeWaits` (outcome_waits.hpp), which polls every waiting instance of the process in one
// statement.
//
// Lifecycle: a cheap value over a clone of the backend. Threads: any; each call blocks the
// calling thread for one statement.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/batcher/byte_bound.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/msgpack/codec.hpp>
#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>
#include <trelvon/vm_value/value.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::workflow_service_vm_runtimes {

using backend_postgres::PostgresBackend;
using ids::InstanceId;
using vm_codec_msgpack::Bytes;
using vm_codec_msgpack::MsgPackCodec;

using OutcomeException = vm_runtime_exception::Exception<vm_value::ReadyValue>;
// How a run ended: its returned value or the exception that ended it.
using Outcome = std::variant<vm_value::ReadyValue, OutcomeException>;

struct PollOutcomeError {
  struct Database {
    postgres_pool::Error error;
  };
  // The row holds both blobs or neither.
  struct CorruptRow {
    InstanceId vm_id;
  };
  std::variant<Database, CorruptRow> kind;
  // "Database(<debug form>)" | "CorruptRow(<instance id>)"
  std::string debug() const;
};

struct FindExistingVmRuntimesError {
  postgres_pool::Error error;
  // "Database(<debug form>)"
  std::string debug() const;
};

struct WaitForOutcomeError {
  struct Poll {
    PollOutcomeError error;
  };
  struct NotFound {};
  struct Deserialize {
    msgpack::DecodeError error;
  };
  struct FindExisting {
    FindExistingVmRuntimesError error;
  };
  // The waits were ended by the stop of their poller before an outcome was found.
  struct Stopped {};
  std::variant<Poll, NotFound, Deserialize, FindExisting, Stopped> kind;

  // "poll outcome: {}", "instance not found", "deserialize outcome: {}",
  // "find existing vm runtime: {}" (the causes in their debug forms), "stopped"
  std::string message() const;
  bool is_not_found() const { return std::holds_alternative<NotFound>(kind); }
  bool is_stopped() const { return std::holds_alternative<Stopped>(kind); }
};

// The outcome of a row's blobs: `error` as an exception when present, else `result` as a
// value, read with a nesting budget of 1024 levels.
[[nodiscard]] msgpack::Result<Outcome> decode(const MsgPackCodec& codec,
                                              const std::optional<Bytes>& result,
                                              const std::optional<Bytes>& error);

// The largest stored outcome a poll reads. An outcome is stored only when its reply to a client
// fits the 26214400-byte message limit, and its stored form writes at most 3.5 times what the
// message does (an empty list, the worst case: 14 bytes stored, 4 in the message); a larger row
// was stored by a build that did not check, and could never be sent: only its size is read, so
// that it costs a wait no memory.
inline constexpr std::uint64_t max_read_outcome_bytes = 4 * std::uint64_t{proto::max_message_bytes};

// A stored outcome row: its two blobs as read (a row holding both or neither is corrupt), and
// the size of the larger (a blob over `max_read_outcome_bytes` is left unread).
struct OutcomeRow {
  InstanceId vm_id;
  std::optional<Bytes> result;
  std::optional<Bytes> error;
  std::uint64_t stored_bytes = 0;
};

// The row's outcome: a row over `max_read_outcome_bytes` ends as the "ResourceLimitError"
// "the workflow's outcome is stored in N bytes, more than a reply to a client can carry (the
// 26214400-byte message limit)"; `CorruptRow` (as a poll error) when it holds both blobs or
// neither, `Deserialize` when its blob does not decode.
[[nodiscard]] tl::expected<Outcome, WaitForOutcomeError> row_outcome(const MsgPackCodec& codec,
                                                                     const OutcomeRow& row);

// One poll statement's answer: the rows stored for the first `answered` of its ids, in the ids'
// order. The ids after those were not looked at (their rows would have taken the statement past
// its bytes): a next statement asks for them.
struct PolledOutcomes {
  std::vector<OutcomeRow> rows;
  std::size_t answered = 0;
};

class OutcomePollingService {
 public:
  OutcomePollingService(PostgresBackend backend, MsgPackCodec codec)
      : backend_(std::move(backend)), codec_(codec) {}

  // "poll:vm_execution_results": the rows stored for `vm_ids`, in their order, as far as they fit
  // `max_bytes` (the blobs read, a row's first always however large): every id answered when
  // they do, else the ids up to the last row returned.
  [[nodiscard]] tl::expected<PolledOutcomes, PollOutcomeError> poll_outcomes(
      std::span<const InstanceId> vm_ids, std::size_t max_bytes = batcher::default_max_bytes) const;
  // "select:vm_runtime_snapshots_existing": the ids of `vm_ids` that have a snapshot row.
  [[nodiscard]] tl::expected<std::vector<InstanceId>, FindExistingVmRuntimesError>
  find_existing_vm_runtimes(std::span<const InstanceId> vm_ids) const;

  const MsgPackCodec& codec() const { return codec_; }

 private:
  PostgresBackend backend_;
  MsgPackCodec codec_;
};

}  // namespace trelvon::workflow_service_vm_runtimes
