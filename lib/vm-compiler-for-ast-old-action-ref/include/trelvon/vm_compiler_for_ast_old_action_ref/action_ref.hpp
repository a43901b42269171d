// The action lowering of the workflow compiler: an action call of the tree becomes the
// `ActionRef` an `ActionCall` instruction carries. It cannot fail.
//
//   ActionRef ref = lower_action_ref(call);   // call_args = keyword names in source order
//
// The argument values and the policies are not part of the reference: the expression
// lowering evaluates the values in the same order and the policies become a wrapper function.
#pragma once

#include <trelvon/action_core/action_ref.hpp>
#include <trelvon/vm_ast_old/ast.hpp>

namespace trelvon::vm_compiler_for_ast_old_action_ref {

action_core::ActionRef lower_action_ref(const vm_ast_old::ActionCall& call);

}  // namespace trelvon::vm_compiler_for_ast_old_action_ref
