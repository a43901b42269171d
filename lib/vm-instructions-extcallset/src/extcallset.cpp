/*
 * Prints the external-call instructions for debugging and describes to the msgpack codec how they
 * are stored. Printing descends from ExtCallSet to the instruction it holds and then to that
 * instruction's ids. Storing is driven by constexpr tables, one for each record and one for the
 * variant, which the macros at the end bind to the codecs declared in the header.
 */
#include <trelvon/vm_instructions_extcallset/extcallset.hpp>

namespace trelvon::vm_instructions_extcallset {

std::string ActionCall::debug() const {
  std::string out =
      "ActionCall { dst: " + dst.debug() + ", action_ref: " + action_ref.debug() + ", args: [";
  for (std::size_t k = 0; k < args.size(); ++k) {
    // The separator goes before each item but the first, so an empty list prints as [] and two
    // items as [r4, r7].
    if (k > 0) out += ", ";
    out += args[k].debug();
  }
  out += "], resume: " + resume.debug() + " }";
  return out;
}

std::string Sleep::debug() const {
  return "Sleep { dst: " + dst.debug() + ", duration: " + duration.debug() +
         ", resume: " + resume.debug() + ", unskippable: " + (unskippable ? "true" : "false") +
         " }";
}

std::string ExtCallSet::debug() const {
  return std::visit([](const auto& i) { return i.debug(); }, instruction);
}

}  // namespace trelvon::vm_instructions_extcallset

namespace trelvon::msgpack {
namespace {
struct ActionCallTable {
  using T = vm_instructions_extcallset::ActionCall;
  static constexpr RecordText text{"struct variant ExtCallSet::ActionCall",
                                   "struct variant ExtCallSet::ActionCall with 4 elements"};
  // This is the order in the stored array, and the position also serves as a map key: dst is 0 and
  // resume is 3. Reordering changes how stored data is read.
  static constexpr std::array fields{field<&T::dst>("dst"), field<&T::action_ref>("action_ref"),
                                     field<&T::args>("args"), field<&T::resume>("resume")};
};
struct SleepTable {
  using T = vm_instructions_extcallset::Sleep;
  // The second text appears when an array is too short, so its count must agree with the fields
  // below.
  static constexpr RecordText text{"struct variant ExtCallSet::Sleep",
                                   "struct variant ExtCallSet::Sleep with 4 elements"};
  static constexpr std::array fields{field<&T::dst>("dst"), field<&T::duration>("duration"),
                                     field<&T::resume>("resume"),
                                     field<&T::unskippable>("unskippable")};
};
struct ExtCallSetTable {
  using T = vm_instructions_extcallset::ExtCallSet;
  static constexpr std::string_view expecting = "enum ExtCallSet";
  // Position is the index accepted in place of the name: 0 is ActionCall, 1 is Sleep.
  static constexpr std::array variants{
      record_variant<T, vm_instructions_extcallset::ActionCall>("ActionCall"),
      record_variant<T, vm_instructions_extcallset::Sleep>("Sleep"),
  };
};
}  // namespace

TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_extcallset::ActionCall, ActionCallTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_extcallset::Sleep, SleepTable)
TRELVON_MSGPACK_DEFINE_VARIANT_CODEC(vm_instructions_extcallset::ExtCallSet, ExtCallSetTable)
}  // namespace trelvon::msgpack
