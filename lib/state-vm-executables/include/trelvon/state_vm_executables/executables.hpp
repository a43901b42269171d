// The executables cache: decoded executables shared by every VM of the node, keyed by
// WorkflowVersionId, loaded on first use and kept while any VM that runs them is cached.
//
//   auto [cache, sweeper] = ExecutablesCache::make(300s, ExecutablesFactory{backend});
//   auto exe = cache.get(executable_id);    // Handle: value() is the shared LoadedExecutable
//
// `produce` reads the bytecode with the workflow's name and version
// ("select:vm_executables_by_id"; no row: Backend(NotFound ..)) and decodes it with
// MsgPackCodec (Deserialize). A failure leaves no entry, so the next get reads
// the table again. Decoding needs `msgpack::min_decode_stack_bytes` of stack on the calling
// thread. Any thread.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/state_manager/state.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_runtime/runtime.hpp>

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <variant>

namespace trelvon::state_vm_executables {

using backend_postgres::WorkflowVersionId;

// A decoded executable and the workflow name and version it was registered under.
struct LoadedExecutable {
  std::shared_ptr<const vm_runtime::Executable> executable;
  std::string workflow_name;
  std::string workflow_version;
};
using SharedExecutable = std::shared_ptr<const LoadedExecutable>;

// Travels inside other errors: "Backend(<backend error>)", "Deserialize(<decode error>)".
struct LoadError {
  struct Backend {
    backend_postgres::Error error;
  };
  struct Deserialize {
    vm_codec_msgpack::DecodeError error;
  };
  std::variant<Backend, Deserialize> kind;
  std::string debug() const;
};

class ExecutablesFactory {
 public:
  explicit ExecutablesFactory(backend_postgres::PostgresBackend backend)
      : backend_(std::move(backend)) {}
  [[nodiscard]] tl::expected<SharedExecutable, LoadError> produce(
      const WorkflowVersionId& id) const;

 private:
  backend_postgres::PostgresBackend backend_;
  vm_codec_msgpack::MsgPackCodec codec_;
};

using ExecutablesCache =
    state_manager::State<WorkflowVersionId, SharedExecutable, ExecutablesFactory>;
using ExecutableHandle = state_manager::Handle<WorkflowVersionId, SharedExecutable>;

}  // namespace trelvon::state_vm_executables
