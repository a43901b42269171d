/*
 * Renders an ActionRef as one line of debug text and defines its MessagePack codec from a table of
 * three fields. The two are independent: the text is assembled by hand, so a new field has to be
 * added both there and in the table.
 */
#include <trelvon/action_core/action_ref.hpp>

#include <trelvon/debug_form/debug_form.hpp>

namespace trelvon::action_core {

std::string ActionRef::debug() const {
  std::string out = "ActionRef { action_name: ";
  debug_form::append_quoted(out, action_name);
  out += ", module_name: ";
  if (module_name) {
    out += "Some(";
    debug_form::append_quoted(out, *module_name);
    out += ')';
  } else {
    out += "None";
  }
  out += ", call_args: [";
  for (std::size_t k = 0; k < call_args.size(); ++k) {
    if (k > 0) out += ", ";
    debug_form::append_quoted(out, call_args[k]);
  }
  out += "] }";
  return out;
}

}  // namespace trelvon::action_core

namespace trelvon::msgpack {
namespace {
struct ActionRefTable {
  using T = action_core::ActionRef;
  static constexpr RecordText text{"struct ActionRef", "struct ActionRef with 3 elements"};
  // The order here is the order of the stored array, so swapping entries changes the bytes; the
  // names are the keys of the map form.
  static constexpr std::array fields{field<&T::action_name>("action_name"),
                                     field<&T::module_name>("module_name"),
                                     field<&T::call_args>("call_args")};
};
}  // namespace

TRELVON_MSGPACK_DEFINE_RECORD_CODEC(action_core::ActionRef, ActionRefTable)
}  // namespace trelvon::msgpack
