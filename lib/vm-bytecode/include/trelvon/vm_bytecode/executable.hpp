// The bytecode containers: an Executable is a list of Functions, a Function a list of States
// and a register count, a State a list of instructions.
//
//   Executable<FullSet> exe = msgpack::decode<Executable<FullSet>>(blob).value();
//   const auto& first = exe.function(FunctionId{0})->state(StateId{0})->instructions;
//
// Each container is a vector addressed by its identifier type (an element's identifier is its
// position). Neither writer nor reader relates the identifiers inside instructions to the
// containers. Stored forms: Executable 91 [functions], Function 92 [states] num_regs,
// State 91 [instructions]. Once decoded an executable is immutable and may be read from any
// number of threads at once (share it through a shared_ptr<const Executable<...>>).
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_bytecode_core/ids.hpp>

#include <cstdint>
#include <vector>

namespace trelvon::vm_bytecode {

template <typename Instruction>
struct State {
  std::vector<Instruction> instructions;

  [[nodiscard]] const Instruction* instruction(vm_bytecode_core::InstructionId id) const {
    return id.position() < instructions.size() ? &instructions[id.position()] : nullptr;
  }
  friend bool operator==(const State&, const State&) = default;
};

template <typename Instruction>
struct Function {
  std::vector<State<Instruction>> states;
  std::uint64_t num_regs = 0;

  [[nodiscard]] const State<Instruction>* state(vm_bytecode_core::StateId id) const {
    return id.position() < states.size() ? &states[id.position()] : nullptr;
  }
  friend bool operator==(const Function&, const Function&) = default;
};

template <typename Instruction>
struct Executable {
  std::vector<Function<Instruction>> functions;

  [[nodiscard]] const Function<Instruction>* function(vm_bytecode_core::FunctionId id) const {
    return id.position() < functions.size() ? &functions[id.position()] : nullptr;
  }
  friend bool operator==(const Executable&, const Executable&) = default;
};

}  // namespace trelvon::vm_bytecode

namespace trelvon::msgpack {
template <typename I>
struct Codec<vm_bytecode::State<I>> : RecordCodec<vm_bytecode::State<I>> {
  using T = vm_bytecode::State<I>;
  static constexpr RecordText text{"struct State", "struct State with 1 element"};
  static constexpr std::array fields{field<&T::instructions>("instructions")};
};
template <typename I>
struct Codec<vm_bytecode::Function<I>> : RecordCodec<vm_bytecode::Function<I>> {
  using T = vm_bytecode::Function<I>;
  static constexpr RecordText text{"struct Function", "struct Function with 2 elements"};
  static constexpr std::array fields{field<&T::states>("states"), field<&T::num_regs>("num_regs")};
};
template <typename I>
struct Codec<vm_bytecode::Executable<I>> : RecordCodec<vm_bytecode::Executable<I>> {
  using T = vm_bytecode::Executable<I>;
  static constexpr RecordText text{"struct Executable", "struct Executable with 1 element"};
  static constexpr std::array fields{field<&T::functions>("functions")};
};
}  // namespace trelvon::msgpack
