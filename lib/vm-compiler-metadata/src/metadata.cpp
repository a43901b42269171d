/*
 * Fills both lists in one walk over the program's functions; lookup by name is a linear scan of
 * the pairs.
 */
#include <trelvon/vm_compiler_metadata/metadata.hpp>

namespace trelvon::vm_compiler_metadata {

std::optional<FunctionId> Metadata::function_id(std::string_view name) const {
  for (const auto& [n, id] : function_ids) {
    // With duplicate names the earliest function wins.
    if (n == name) return id;
  }
  return std::nullopt;
}

Metadata metadata_from_ast_program(const vm_ast_old::Program& program) {
  Metadata m;
  m.inputs.reserve(program.functions.size());
  m.function_ids.reserve(program.functions.size());
  // Advances with the loop, so an id's number is also its function's index in `inputs`.
  std::uint64_t position = 0;
  for (const auto& f : program.functions) {
    m.inputs.push_back(f.node.io.node.inputs);
    m.function_ids.emplace_back(f.node.name, FunctionId{position++});
  }
  return m;
}

}  // namespace trelvon::vm_compiler_metadata
