/*
 * Copies the names out of an action call of the tree into a reference that owns nothing of the
 * argument values.
 */
#include <trelvon/vm_compiler_for_ast_old_action_ref/action_ref.hpp>

namespace trelvon::vm_compiler_for_ast_old_action_ref {

action_core::ActionRef lower_action_ref(const vm_ast_old::ActionCall& call) {
  action_core::ActionRef ref;
  ref.action_name = call.action_name;
  ref.module_name = call.module_name;
  ref.call_args.reserve(call.kwargs.size());
  // Duplicates and order are kept as they stand in kwargs.
  for (const auto& k : call.kwargs) ref.call_args.push_back(k.name);
  return ref;
}

}  // namespace trelvon::vm_compiler_for_ast_old_action_ref
