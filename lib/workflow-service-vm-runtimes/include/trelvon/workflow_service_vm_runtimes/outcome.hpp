// Reading a run's outcome from `vm_execution_results`, one poll at a time.
//
//   OutcomePollingService outcomes{backend, MsgPackCodec{}};
//   bool exists = false;                                 // the existence check passed
//   auto step = outcomes.poll_once(id, exists);
//   // an Outcome: done; nothing: sleep one interval and poll again;
//   // WaitForOutcomeError (NotFound when the first empty poll finds no instance)
//
// A poll is "poll:vm_execution_results"; after the first empty poll (while `exists` is
// false) "select:vm_runtime_snapshots_existing" checks once that the instance exists. The
// wait itself (the sleeping between polls) is the caller's, so that no thread and no
// connection is held between polls.
//
// Lifecycle: a cheap value over a clone of the backend. Threads: any; each call blocks the
// calling thread for at most two statements.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/msgpack/codec.hpp>
#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>
#include <trelvon/vm_value/value.hpp>

#include <tl/expected.hpp>

#include <optional>
#include <span>
#include <string>
#include <variant>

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
  std::variant<Poll, NotFound, Deserialize, FindExisting> kind;

  // "poll outcome: {}", "instance not found", "deserialize outcome: {}",
  // "find existing vm runtime: {}" (the causes in their debug forms)
  std::string message() const;
  bool is_not_found() const { return std::holds_alternative<NotFound>(kind); }
};

// The outcome of a row's blobs: `error` as an exception when present, else `result` as a
// value, read with a nesting budget of 1024 levels.
[[nodiscard]] msgpack::Result<Outcome> decode(const MsgPackCodec& codec,
                                              const std::optional<Bytes>& result,
                                              const std::optional<Bytes>& error);

class OutcomePollingService {
 public:
  OutcomePollingService(PostgresBackend backend, MsgPackCodec codec)
      : backend_(std::move(backend)), codec_(codec) {}

  // One round of the wait: the outcome when it is stored, nothing when the caller should
  // sleep and poll again. Sets `exists` once the existence check has passed.
  [[nodiscard]] tl::expected<std::optional<Outcome>, WaitForOutcomeError> poll_once(
      InstanceId vm_id, bool& exists) const;

  // "poll:vm_execution_results": the row's (result, error), or nothing without a row.
  struct Row {
    std::optional<Bytes> result;
    std::optional<Bytes> error;
  };
  [[nodiscard]] tl::expected<std::optional<Row>, PollOutcomeError> poll_outcome(
      InstanceId vm_id) const;
  // "select:vm_runtime_snapshots_existing": the ids of `vm_ids` that have a snapshot row.
  [[nodiscard]] tl::expected<std::vector<InstanceId>, FindExistingVmRuntimesError>
  find_existing_vm_runtimes(std::span<const InstanceId> vm_ids) const;

 private:
  PostgresBackend backend_;
  MsgPackCodec codec_;
};

}  // namespace trelvon::workflow_service_vm_runtimes
