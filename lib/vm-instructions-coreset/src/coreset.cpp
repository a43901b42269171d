/*
 * Turns the control-flow instructions into debug text and into MessagePack. In the first half each
 * type writes its own text and CoreSet forwards to whichever instruction it holds. In the second
 * half each record gets a table of field names and members, CoreSetTable lists the instructions by
 * name, and the macros at the end build the codecs from those tables. A new instruction therefore
 * needs a debug(), a record table, a line in CoreSetTable and a codec definition here.
 */
#include <trelvon/vm_instructions_coreset/coreset.hpp>

#include <trelvon/debug_form/debug_form.hpp>

namespace trelvon::vm_instructions_coreset {

using debug_form::list_debug;

// An arm is not an alternative of CoreSet, so this text shows up as part of a Select's list and
// not as an instruction of its own.
std::string SelectArm::debug() const {
  return "SelectArm { src: " + src.debug() + ", dst: " + dst.debug() +
         ", resume: " + resume.debug() + " }";
}
std::string Call::debug() const {
  return "Call { dst: " + dst.debug() + ", function_id: " + function_id.debug() +
         ", args: " + list_debug(args) + " }";
}
std::string Await::debug() const {
  return "Await { dst: " + dst.debug() + ", src: " + src.debug() + ", resume: " + resume.debug() +
         " }";
}
std::string Select::debug() const {
  return "Select { arms: " + list_debug(arms) + " }";
}
std::string PushExceptionHandlers::debug() const {
  return "PushExceptionHandlers { handlers: " + list_debug(handlers) + " }";
}
// The count is a plain number and not an id, so it prints without a letter in front: "count: 2".
std::string PopExceptionHandlers::debug() const {
  return "PopExceptionHandlers { count: " + std::to_string(count) + " }";
}
std::string Jump::debug() const {
  return "Jump { target_state: " + target_state.debug() + " }";
}
std::string JumpIf::debug() const {
  return "JumpIf { target_state: " + target_state.debug() + ", cond: " + cond.debug() + " }";
}
std::string Raise::debug() const {
  return "Raise { src: " + src.debug() + " }";
}
std::string Return::debug() const {
  return "Return { src: " + src.debug() + " }";
}

// The generic lambda is compiled for every alternative, so an instruction type without a debug()
// stops the build here.
std::string CoreSet::debug() const {
  return std::visit([](const auto& i) { return i.debug(); }, instruction);
}

}  // namespace trelvon::vm_instructions_coreset

namespace trelvon::msgpack {

namespace {
// Defines one table struct per record, so Jump gives JumpTable. T is declared first because the
// field arguments, expanded in the last member, refer to it as &T::name. They come in as variadic
// arguments since their number differs, and std::array takes its size from them. The Length text
// is written by hand and has to state the same number of fields.
#define TRELVON_CORESET_RECORD(Type, Text, Length, ...) \
  struct Type##Table {                                  \
    using T = vm_instructions_coreset::Type;            \
    static constexpr RecordText text{Text, Length};     \
    static constexpr std::array fields{__VA_ARGS__};    \
  };

// The field order is the stored order, and it is not the same everywhere. An arm puts src before
// dst, so waiting on r1 into r2 and resuming at s5 is 93 01 02 05, while an Await with the same
// values is 93 02 01 05. Swapping fields would make existing data read wrongly without an error,
// as both are registers.
TRELVON_CORESET_RECORD(SelectArm, "struct SelectArm", "struct SelectArm with 3 elements",
                       field<&T::src>("src"), field<&T::dst>("dst"), field<&T::resume>("resume"))
TRELVON_CORESET_RECORD(Call, "struct variant CoreSet::Call",
                       "struct variant CoreSet::Call with 3 elements", field<&T::dst>("dst"),
                       field<&T::function_id>("function_id"), field<&T::args>("args"))
TRELVON_CORESET_RECORD(Await, "struct variant CoreSet::Await",
                       "struct variant CoreSet::Await with 3 elements", field<&T::dst>("dst"),
                       field<&T::src>("src"), field<&T::resume>("resume"))
TRELVON_CORESET_RECORD(Select, "struct variant CoreSet::Select",
                       "struct variant CoreSet::Select with 1 element", field<&T::arms>("arms"))
TRELVON_CORESET_RECORD(PushExceptionHandlers, "struct variant CoreSet::PushExceptionHandlers",
                       "struct variant CoreSet::PushExceptionHandlers with 1 element",
                       field<&T::handlers>("handlers"))
TRELVON_CORESET_RECORD(PopExceptionHandlers, "struct variant CoreSet::PopExceptionHandlers",
                       "struct variant CoreSet::PopExceptionHandlers with 1 element",
                       field<&T::count>("count"))
TRELVON_CORESET_RECORD(Jump, "struct variant CoreSet::Jump",
                       "struct variant CoreSet::Jump with 1 element",
                       field<&T::target_state>("target_state"))
TRELVON_CORESET_RECORD(JumpIf, "struct variant CoreSet::JumpIf",
                       "struct variant CoreSet::JumpIf with 2 elements",
                       field<&T::target_state>("target_state"), field<&T::cond>("cond"))
TRELVON_CORESET_RECORD(Raise, "struct variant CoreSet::Raise",
                       "struct variant CoreSet::Raise with 1 element", field<&T::src>("src"))
TRELVON_CORESET_RECORD(Return, "struct variant CoreSet::Return",
                       "struct variant CoreSet::Return with 1 element", field<&T::src>("src"))
#undef TRELVON_CORESET_RECORD

struct CoreSetTable {
  using T = vm_instructions_coreset::CoreSet;
  static constexpr std::string_view expecting = "enum CoreSet";
  // The names are the keys written to stored data, so renaming one makes older data unreadable.
  // The order follows the std::variant in CoreSet, from Call at 0 to Return at 8; since an
  // instruction may also be read by index, a new one belongs at the end of both.
  static constexpr std::array variants{
      record_variant<T, vm_instructions_coreset::Call>("Call"),
      record_variant<T, vm_instructions_coreset::Await>("Await"),
      record_variant<T, vm_instructions_coreset::Select>("Select"),
      record_variant<T, vm_instructions_coreset::PushExceptionHandlers>("PushExceptionHandlers"),
      record_variant<T, vm_instructions_coreset::PopExceptionHandlers>("PopExceptionHandlers"),
      record_variant<T, vm_instructions_coreset::Jump>("Jump"),
      record_variant<T, vm_instructions_coreset::JumpIf>("JumpIf"),
      record_variant<T, vm_instructions_coreset::Raise>("Raise"),
      record_variant<T, vm_instructions_coreset::Return>("Return"),
  };
};
}  // namespace

// These stand outside the unnamed namespace because they define the codecs the header declares,
// which other sources link against; the tables they use stay private to this one. A type declared
// there but left out here would fail at link time once it is used.
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::SelectArm, SelectArmTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::Call, CallTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::Await, AwaitTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::Select, SelectTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::PushExceptionHandlers,
                                    PushExceptionHandlersTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::PopExceptionHandlers,
                                    PopExceptionHandlersTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::Jump, JumpTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::JumpIf, JumpIfTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::Raise, RaiseTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_coreset::Return, ReturnTable)
TRELVON_MSGPACK_DEFINE_VARIANT_CODEC(vm_instructions_coreset::CoreSet, CoreSetTable)

}  // namespace trelvon::msgpack
