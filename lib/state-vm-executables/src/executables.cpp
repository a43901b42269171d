/*
 * Loads a stored executable by id, decodes its bytecode and returns it with its workflow name and
 * version as one shared immutable value. Either step's failure ends the load and comes back as its
 * own `LoadError` kind.
 */
#include <trelvon/state_vm_executables/executables.hpp>

namespace trelvon::state_vm_executables {

std::string LoadError::debug() const {
  if (const auto* b = std::get_if<Backend>(&kind)) return "Backend(" + b->error.debug() + ")";
  // With `Backend` ruled out, `Deserialize` is the one alternative left.
  return "Deserialize(" + std::get<Deserialize>(kind).error.debug() + ")";
}

tl::expected<SharedExecutable, LoadError> ExecutablesFactory::produce(
    const WorkflowVersionId& id) const {
  auto stored = backend_.load_executable(id);
  if (!stored) return tl::unexpected(LoadError{LoadError::Backend{std::move(stored.error())}});
  auto exe = codec_.decode<vm_runtime::Executable>(stored->bytecode);
  if (!exe) return tl::unexpected(LoadError{LoadError::Deserialize{std::move(exe.error())}});
  return std::make_shared<const LoadedExecutable>(
      LoadedExecutable{std::make_shared<const vm_runtime::Executable>(std::move(*exe)),
                       std::move(stored->name), std::move(stored->version)});
}

}  // namespace trelvon::state_vm_executables
