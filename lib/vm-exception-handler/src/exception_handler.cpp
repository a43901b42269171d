/*
 * Gives ExceptionHandler its two written forms: a debug text put together by hand, and a
 * MessagePack codec that the macro at the end builds from a table of names and members. The two do
 * not share that table, so a new field has to be added to both.
 */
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

namespace trelvon::msgpack {
namespace {
struct ExceptionHandlerTable {
  using T = vm_exception_handler::ExceptionHandler;
  static constexpr RecordText text{"struct ExceptionHandler",
                                   "struct ExceptionHandler with 3 elements"};
  // The order here is the stored order, and the element count in the text above has to agree with
  // it.
  static constexpr std::array fields{field<&T::handler_state>("handler_state"),
                                     field<&T::exception_types>("exception_types"),
                                     field<&T::exception_dst>("exception_dst")};
};
}  // namespace

TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_exception_handler::ExceptionHandler, ExceptionHandlerTable)
}  // namespace trelvon::msgpack
