// CoreSet: the control-flow instructions of the workflow VM (calls, awaits, selects, exception
// handler blocks, jumps, raise, return).
//
//   CoreSet call{Call{RegisterId{3}, FunctionId{1}, {RegisterId{0}, RegisterId{1}}}};
//   call.debug();           // Call { dst: r3, function_id: f1, args: [r0, r1] }
//   msgpack::encode(call);  // 81 a4 "Call" 93 03 01 92 00 01
//
// Every variant is a record: stored as a one-entry map from the variant name to the array of its
// fields; read also by index and with the fields as a map keyed by name or position. Nothing
// relates the fields to the rest of the executable. Immutable once read; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_bytecode_core/ids.hpp>
#include <trelvon/vm_exception_handler/exception_handler.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::vm_instructions_coreset {

using vm_bytecode_core::FunctionId;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;
using vm_exception_handler::ExceptionHandler;

// One arm of a Select: wait for `src`, put the value in `dst`, continue at `resume`.
struct SelectArm {
  RegisterId src;
  RegisterId dst;
  StateId resume;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const SelectArm&, const SelectArm&) = default;
};

struct Call {
  RegisterId dst;
  FunctionId function_id;
  std::vector<RegisterId> args;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Call&, const Call&) = default;
};
struct Await {
  RegisterId dst;
  RegisterId src;
  StateId resume;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Await&, const Await&) = default;
};
struct Select {
  std::vector<SelectArm> arms;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Select&, const Select&) = default;
};
struct PushExceptionHandlers {
  std::vector<ExceptionHandler> handlers;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const PushExceptionHandlers&, const PushExceptionHandlers&) = default;
};
struct PopExceptionHandlers {
  std::uint64_t count = 0;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const PopExceptionHandlers&, const PopExceptionHandlers&) = default;
};
struct Jump {
  StateId target_state;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Jump&, const Jump&) = default;
};
struct JumpIf {
  StateId target_state;
  RegisterId cond;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const JumpIf&, const JumpIf&) = default;
};
struct Raise {
  RegisterId src;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Raise&, const Raise&) = default;
};
struct Return {
  RegisterId src;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Return&, const Return&) = default;
};

struct CoreSet {
  std::variant<Call, Await, Select, PushExceptionHandlers, PopExceptionHandlers, Jump, JumpIf,
               Raise, Return>
      instruction;

  // The variant's own form: Return { src: r0 }.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const CoreSet&, const CoreSet&) = default;
};

}  // namespace trelvon::vm_instructions_coreset

namespace trelvon::msgpack {

#define TRELVON_CORESET_RECORD(Type, Text, Length, ...)                                      \
  template <>                                                                                \
  struct Codec<vm_instructions_coreset::Type> : RecordCodec<vm_instructions_coreset::Type> { \
    using T = vm_instructions_coreset::Type;                                                 \
    static constexpr RecordText text{Text, Length};                                          \
    static constexpr std::array fields{__VA_ARGS__};                                         \
  };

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

template <>
struct Codec<vm_instructions_coreset::CoreSet> : EnumCodec<vm_instructions_coreset::CoreSet> {
  using T = vm_instructions_coreset::CoreSet;
  static constexpr std::string_view expecting = "enum CoreSet";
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
  static void write(Writer& w, const T& v) { write_variant(w, v.instruction, variants); }
};

}  // namespace trelvon::msgpack
