// What every lowering step of one compilation shares: the function table through which calls
// are resolved, the generated extra functions, and the lowering of literals to constants.
//
//   auto table = FunctionTable::build(program);      // or table::Error for a repeated name
//   if (auto f = table->get("notify")) f->function_id;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include <trelvon/vm_ast_old/ast.hpp>
#include <trelvon/vm_compiler_for_ast_old/bytecode.hpp>
#include <trelvon/vm_compiler_for_ast_old/error.hpp>

namespace trelvon::vm_compiler_for_ast_old {

struct KnownFunction {
  std::vector<std::string> inputs;  // declaration order
  FunctionId function_id;           // position in the program
};

// Function name (exact match) to its inputs and id. Built once per compilation, read only.
class FunctionTable {
 public:
  // Fails with the first name that occurs a second time.
  [[nodiscard]] static tl::expected<FunctionTable, table::Error> build(
      const vm_ast_old::Program& program);
  const KnownFunction* get(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, KnownFunction, Hash, std::equal_to<>> functions_;
};

// The functions generated while compiling (retry and timeout wrappers), in creation order.
// The k-th generated function gets FunctionId program size + k, its position in the
// finished executable.
struct ExtraFunctions {
  std::vector<Function> functions;
  FunctionId next_function_id;

  // Appends `function` and returns the id it received.
  FunctionId push(Function function);
};

// The constant of a literal; NaN and infinite floats are refused.
[[nodiscard]] tl::expected<ConstValue, LoweringError> lower_const_value(
    const vm_ast_old::LiteralValue& literal);

}  // namespace trelvon::vm_compiler_for_ast_old
