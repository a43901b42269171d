// Registration of new instances: the snapshot blob of an initial runtime state and the one
// statement that makes instances exist and runnable.
//
//   RegistrationService registration{backend, MsgPackCodec{}};
//   auto blob = registration.encode_snapshot(runtime.state());
//   auto existed = registration.register_vm_runtimes(items);   // ids already registered
//
// "insert:vm_runtime_snapshots_register" writes, in one statement, a `vm_runtime_snapshots` row
// and an unpinned `runnable_workloads` row per new id; an id that already has a snapshot row
// gets neither and is returned (in input order). Ids of one call must be pairwise distinct.
//
// Lifecycle: a cheap value over a clone of the backend. Threads: any; `register_vm_runtimes`
// blocks the calling thread for one statement.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <tl/expected.hpp>

#include <span>
#include <string>
#include <vector>

namespace trelvon::workflow_service_vm_runtimes {

using backend_postgres::PostgresBackend;
using ids::InstanceId;
using ids::WorkflowVersionId;
using vm_codec_msgpack::Bytes;
using vm_codec_msgpack::MsgPackCodec;

struct RegisterVmRuntimesError {
  postgres_pool::Error error;
  // "Database(<the database error's debug form>)"
  std::string debug() const;
};

struct RegistrationItem {
  InstanceId vm_id;
  WorkflowVersionId executable_id;
  Bytes snapshot;
};

class RegistrationService {
 public:
  RegistrationService(PostgresBackend backend, MsgPackCodec codec)
      : backend_(std::move(backend)), codec_(codec) {}

  // The snapshot blob of `state`, in a new buffer.
  [[nodiscard]] tl::expected<Bytes, vm_codec_msgpack::EncodeError> encode_snapshot(
      const vm_runtime_core::RuntimeState& state) const;

  // One statement for all items; returns the ids that were registered already (empty when
  // all are new). Counted, sized and timed under its label.
  [[nodiscard]] tl::expected<std::vector<InstanceId>, RegisterVmRuntimesError> register_vm_runtimes(
      std::span<const RegistrationItem> items) const;

 private:
  PostgresBackend backend_;
  MsgPackCodec codec_;
};

}  // namespace trelvon::workflow_service_vm_runtimes
