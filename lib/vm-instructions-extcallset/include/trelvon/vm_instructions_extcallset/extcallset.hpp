// ExtCallSet: the instructions by which a workflow reaches outside the VM (an action call and a
// sleep). Neither waits: each stores a pending promise in `dst` and the frame goes on at
// `resume`.
//
//   ExtCallSet sleep{Sleep{RegisterId{2}, RegisterId{1}, StateId{3}, true}};
//   sleep.debug();   // Sleep { dst: r2, duration: r1, resume: s3, unskippable: true }
//
// Stored as a one-entry map from the variant name to the array of its four fields. Immutable
// once read; any thread.
#pragma once

#include <trelvon/action_core/action_ref.hpp>
#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_bytecode_core/ids.hpp>

#include <string>
#include <variant>
#include <vector>

namespace trelvon::vm_instructions_extcallset {

using action_core::ActionRef;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;

struct ActionCall {
  RegisterId dst;
  ActionRef action_ref;
  std::vector<RegisterId> args;  // matched with action_ref.call_args when dispatched
  StateId resume;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ActionCall&, const ActionCall&) = default;
};

struct Sleep {
  RegisterId dst;
  RegisterId duration;  // seconds, as a workflow value
  StateId resume;
  bool unskippable = false;  // keeps its full length where sleeps may be skipped
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Sleep&, const Sleep&) = default;
};

struct ExtCallSet {
  std::variant<ActionCall, Sleep> instruction;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ExtCallSet&, const ExtCallSet&) = default;
};

}  // namespace trelvon::vm_instructions_extcallset

namespace trelvon::msgpack {
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_extcallset::ActionCall)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_extcallset::Sleep)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_extcallset::ExtCallSet)
}  // namespace trelvon::msgpack
