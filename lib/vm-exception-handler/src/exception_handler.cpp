#include <trelvon/vm_exception_handler/exception_handler.hpp>

#include <trelvon/debug_form/debug_form.hpp>

namespace trelvon::vm_exception_handler {

std::string ExceptionHandler::debug() const {
  std::string out =
      "ExceptionHandler { handler_state: " + handler_state.debug() + ", exception_types: [";
  for (std::size_t k = 0; k < exception_types.size(); ++k) {
    if (k > 0) out += ", ";
    debug_form::append_quoted(out, exception_types[k]);
  }
  out += "], exception_dst: ";
  out += exception_dst ? "Some(" + exception_dst->debug() + ")" : std::string{"None"};
  out += " }";
  return out;
}

}  // namespace trelvon::vm_exception_handler
