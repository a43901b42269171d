/*
 * Turns a `GlobalFunction` into its lower-case name as a static string; a value outside the four
 * enumerators yields "?".
 */
#include <trelvon/vm_ast_old/ast.hpp>

namespace trelvon::vm_ast_old {

const char* global_function_name(GlobalFunction f) {
  switch (f) {
    case GlobalFunction::Range:
      return "range";
    case GlobalFunction::Len:
      return "len";
    case GlobalFunction::Enumerate:
      return "enumerate";
    case GlobalFunction::IsException:
      return "is_exception";
  }
  return "?";
}

}  // namespace trelvon::vm_ast_old
