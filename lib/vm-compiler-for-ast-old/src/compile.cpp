/*
 * Compiles a whole syntax tree into an executable plus its metadata. The function table is built
 * first, then each function is compiled in program order with fresh states, frame and flow, while
 * the table and the list of generated functions are shared by all. Generated functions are
 * appended last, and the first error ends the run.
 */
#include <trelvon/vm_compiler_for_ast_old/compile.hpp>

#include "lowering.hpp"

namespace trelvon::vm_compiler_for_ast_old {

namespace {

namespace va = vm_ast_old;

// The compiler of one function: its inputs declared, then its body lowered.
class FunctionCompiler {
 public:
  // Inputs are declared before any of the body is lowered, so they take the frame's first slots in
  // declaration order and count as initialized from the start.
  static tl::expected<FunctionCompiler, error::Error> create(const FunctionTable& functions,
                                                             ExtraFunctions& extras,
                                                             const va::FunctionDef& def) {
    FunctionCompiler fc(functions, extras);
    for (const auto& input : def.io.node.inputs) {
      if (!fc.frame_.declare_input(fc.flow_, input)) {
        error::Error error(error::DuplicateInput{def.name, input});
        error.locate(def.io.span.start_line);
        return tl::unexpected(std::move(error));
      }
    }
    return fc;
  }

  // Callable only on an rvalue because it moves the states out; an instance compiles one function
  // once.
  tl::expected<Function, error::Error> compile(const va::FunctionDef& def) && {
    const lowering::Context cx{functions_, states_, frame_, extras_, flow_};
    auto body = lowering::StatementCompiler(cx, LoopControlStack{}, 0).compile_block(def.body.node);
    if (!body) return tl::unexpected(std::move(body).error());
    // A body whose end can be reached gets an implicit return, here without a value expression. If
    // every path has already ended, there is no current state to emit into.
    if (cx.reachable()) {
      auto ret = lowering::ValueCompiler(cx).emit_return_value(nullptr);
      if (!ret) return tl::unexpected(std::move(ret).error());
    }
    // Read only after the body and the implicit return are lowered, since both may still allocate
    // registers.
    const std::uint64_t num_regs = frame_.next_register();
    return make_function(std::move(states_).take(), num_regs);
  }

 private:
  FunctionCompiler(const FunctionTable& functions, ExtraFunctions& extras)
      : functions_(functions), extras_(extras) {}

  // Held by reference: the table and the extras must outlive this object, and functions pushed to
  // the extras stay there for the caller.
  const FunctionTable& functions_;
  ExtraFunctions& extras_;
  FunctionStates states_;
  LocalFrame frame_;
  FlowState flow_;
};

}  // namespace

// The table covers the whole program before any body is compiled, so a call may name a function
// defined further down.
tl::expected<Compiled, CompileError> compile_with_metadata(const va::Program& program) {
  auto table = FunctionTable::build(program);
  if (!table) return tl::unexpected(CompileError(table.error()));

  std::vector<Function> functions;
  functions.reserve(program.functions.size());
  // Generated ids start right after the program's own: with 3 functions those are 0 to 2, and the
  // first generated one is 3.
  ExtraFunctions extras{{}, FunctionId{program.functions.size()}};
  for (const auto& f : program.functions) {
    auto fc = FunctionCompiler::create(*table, extras, f.node);
    if (!fc) return tl::unexpected(CompileError(std::move(fc).error()));
    auto compiled = std::move(*fc).compile(f.node);
    if (!compiled) return tl::unexpected(CompileError(std::move(compiled).error()));
    functions.push_back(std::move(*compiled));
  }
  // Appending only now puts each generated function at the index its id promised.
  for (auto& extra : extras.functions) functions.push_back(std::move(extra));
  return Compiled{make_executable(std::move(functions)),
                  vm_compiler_metadata::metadata_from_ast_program(program)};
}

}  // namespace trelvon::vm_compiler_for_ast_old
