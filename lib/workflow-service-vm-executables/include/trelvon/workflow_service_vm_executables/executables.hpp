// The bridge's store of compiled workflows: the executable blob and its upsert into
// `vm_executables`, keyed by (name, version), first write wins.
//
//   ExecutablesService executables{backend, MsgPackCodec{}};
//   auto blob = executables.encode_executable(compiled.executable);
//   auto id = executables.upsert_executable(WorkflowVersionId::new_uuid_v4(), name, version,
//   *blob);
//   // id: the candidate when the pair was new, else the id stored first;
//   // UpsertError::Conflict when the pair is stored with other bytecode (the row is unchanged)
//
// The blob is the codec's positional form (Executable [functions], Function [states,
// num_regs], State [instructions], instructions as one-entry maps by variant name), the form
// the node's executable reader takes.
//
// Lifecycle: a cheap value over a clone of the backend (copies share its pool). Threads: any;
// `upsert_executable` blocks the calling thread for one statement.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_instructions_fullset/fullset.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace trelvon::workflow_service_vm_executables {

using backend_postgres::PostgresBackend;
using ids::WorkflowVersionId;
using vm_codec_msgpack::Bytes;
using vm_codec_msgpack::MsgPackCodec;
using vm_instructions_fullset::Executable;

// The upsert's failure: the pair holds other bytecode, or the statement failed.
struct UpsertError {
  struct Conflict {};
  struct Database {
    postgres_pool::Error error;
  };
  std::variant<Conflict, Database> kind;

  // "Conflict" | "Database(<the database error's debug form>)"
  std::string debug() const;
};

class ExecutablesService {
 public:
  ExecutablesService(PostgresBackend backend, MsgPackCodec codec)
      : backend_(std::move(backend)), codec_(codec) {}

  // The executable blob, in a new buffer.
  [[nodiscard]] tl::expected<Bytes, vm_codec_msgpack::EncodeError> encode_executable(
      const Executable& executable) const;

  // "upsert:vm_executables": stores (candidate, name, version, bytecode) unless the pair
  // exists, and returns the id that holds the pair. Counted under its label.
  [[nodiscard]] tl::expected<WorkflowVersionId, UpsertError> upsert_executable(
      WorkflowVersionId candidate, std::string_view name, std::string_view version,
      std::span<const std::uint8_t> bytecode) const;

 private:
  PostgresBackend backend_;
  MsgPackCodec codec_;
};

}  // namespace trelvon::workflow_service_vm_executables
