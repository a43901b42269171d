// The workflow compiler's entry point: a converted program becomes an executable of the full
// instruction set plus the metadata the bridge needs to start it.
//
//   auto compiled = compile_with_metadata(program);
//   if (!compiled) return reply_error(compiled.error().message());
//   compiled->executable.functions[0];   // the program's first function, the entry
//   compiled->metadata.inputs[0];        // its input names, in declaration order
//
// The executable lists the program's functions in program order, then one generated wrapper
// function per action call site that carries retry or timeout policies. The first error ends
// the compilation; nothing partially compiled is returned. Synchronous and pure: independent
// compilations may run in parallel.
#pragma once

#include <tl/expected.hpp>

#include <trelvon/vm_ast_old/ast.hpp>
#include <trelvon/vm_compiler_for_ast_old/bytecode.hpp>
#include <trelvon/vm_compiler_for_ast_old/error.hpp>
#include <trelvon/vm_compiler_metadata/metadata.hpp>

namespace trelvon::vm_compiler_for_ast_old {

struct Compiled {
  Executable executable;
  vm_compiler_metadata::Metadata metadata;
};

[[nodiscard]] tl::expected<Compiled, CompileError> compile_with_metadata(
    const vm_ast_old::Program& program);

}  // namespace trelvon::vm_compiler_for_ast_old
