/*
 * Gives the program's functions ids equal to their position in its list, so the first is 0, and
 * finds them again by name. Functions added later are stored separately and take consecutive ids
 * from a running counter. Literals are also turned into constants here, with an error for those
 * that have no constant form.
 */
#include <trelvon/vm_compiler_for_ast_old/function_table.hpp>

#include <cmath>

namespace trelvon::vm_compiler_for_ast_old {

tl::expected<FunctionTable, table::Error> FunctionTable::build(const vm_ast_old::Program& program) {
  FunctionTable table;
  std::uint64_t position = 0;
  for (const auto& f : program.functions) {
    auto [it, inserted] = table.functions_.try_emplace(
        f.node.name, KnownFunction{f.node.io.node.inputs, FunctionId{position}});
    // A repeated name stops the build and is reported in the error, so a finished table has one
    // entry per name.
    if (!inserted) return tl::unexpected(table::Error{f.node.name});
    ++position;
  }
  return table;
}

const KnownFunction* FunctionTable::get(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}

FunctionId ExtraFunctions::push(Function function) {
  const FunctionId id = next_function_id;
  functions.push_back(std::move(function));
  next_function_id = FunctionId{id.value + 1};
  return id;
}

tl::expected<ConstValue, LoweringError> lower_const_value(const vm_ast_old::LiteralValue& literal) {
  using None = vm_ast_old::LiteralValue::None;
  const auto& v = literal.value;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return const_int(*i);
  if (const auto* f = std::get_if<double>(&v)) {
    // NaN and the infinities are refused with separate errors; finite numbers pass through.
    if (std::isnan(*f)) return tl::unexpected(LoweringError::NaN);
    if (std::isinf(*f)) return tl::unexpected(LoweringError::Infinite);
    return const_float(*f);
  }
  if (const auto* s = std::get_if<std::string>(&v)) return const_string(*s);
  if (const auto* b = std::get_if<bool>(&v)) return const_bool(*b);
  (void)std::get<None>(v);
  return const_none();
}

}  // namespace trelvon::vm_compiler_for_ast_old
