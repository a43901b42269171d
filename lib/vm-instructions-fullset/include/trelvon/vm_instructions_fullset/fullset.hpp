// FullSet: the instruction type of every state of an executable; each instruction is one member
// of the core, external-call or pure set.
//
//   FullSet i{vm_instructions_coreset::CoreSet{vm_instructions_coreset::Return{RegisterId{0}}}};
//   i.debug();            // CoreSet(Return { src: r0 })
//   using Executable = vm_bytecode::Executable<FullSet>;   // the stored executable blob
//
// Stored as a one-entry map from the set name to the member's own one-entry map. Immutable once
// read; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_bytecode/executable.hpp>
#include <trelvon/vm_instructions_coreset/coreset.hpp>
#include <trelvon/vm_instructions_extcallset/extcallset.hpp>
#include <trelvon/vm_instructions_pureset/pureset.hpp>

#include <string>
#include <variant>

namespace trelvon::vm_instructions_fullset {

struct FullSet {
  std::variant<vm_instructions_coreset::CoreSet, vm_instructions_extcallset::ExtCallSet,
               vm_instructions_pureset::PureSet>
      instruction;

  // The set name and the member's debug form in parentheses: ExtCallSet(Sleep { ... }).
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const FullSet&, const FullSet&) = default;
};

using Executable = vm_bytecode::Executable<FullSet>;
using Function = vm_bytecode::Function<FullSet>;
using State = vm_bytecode::State<FullSet>;

}  // namespace trelvon::vm_instructions_fullset

namespace trelvon::msgpack {
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_fullset::FullSet)
}  // namespace trelvon::msgpack
