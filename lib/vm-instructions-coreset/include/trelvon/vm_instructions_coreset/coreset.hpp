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
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::SelectArm)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::Call)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::Await)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::Select)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::PushExceptionHandlers)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::PopExceptionHandlers)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::Jump)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::JumpIf)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::Raise)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::Return)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_coreset::CoreSet)
}  // namespace trelvon::msgpack
