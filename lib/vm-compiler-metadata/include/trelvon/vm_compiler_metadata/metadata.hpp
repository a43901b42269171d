// The metadata that accompanies a compiled executable: the input names of every program
// function (indexed by FunctionId) and the function ids by name, in program order.
// Generated wrapper functions do not appear in it.
//
//   Metadata m = metadata_from_ast_program(program);
//   m.inputs[0];                 // the entry function's input names, declaration order
//   m.function_id("notify");     // FunctionId, or nothing
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <trelvon/vm_ast_old/ast.hpp>
#include <trelvon/vm_bytecode_core/ids.hpp>

namespace trelvon::vm_compiler_metadata {

using FunctionId = vm_bytecode_core::FunctionId;

struct Metadata {
  std::vector<std::vector<std::string>> inputs;
  // Insertion-ordered map from function name to id, in program order.
  std::vector<std::pair<std::string, FunctionId>> function_ids;

  std::optional<FunctionId> function_id(std::string_view name) const;
};

Metadata metadata_from_ast_program(const vm_ast_old::Program& program);

}  // namespace trelvon::vm_compiler_metadata
