// Which registers are dead where a frame starts a state: those that no path from there can read
// before writing them anew (the temporary a `+` or a literal was built in, once the instruction
// that combines it has run; a result nothing reads). Every frame the state holds between steps
// (ready, parked on a promise, resumed after an effect) stands at the start of a state, so the
// runtime empties these registers before it measures the state or a snapshot is taken: a run
// holds, counts and stores only what it can still read, and the step loop pays nothing for it.
//
//   auto liveness = RegisterLiveness::of(executable);   // shared per executable
//   for (RegisterId r : liveness->dead_at_start(func, state)) frame.regs.slots()[r.value].reset();
//
// The analysis is conservative: a path counts from every instruction to every handler state of
// its function (an exception may leave any instruction while any handler block is pushed), to
// every state an instruction may continue at (a jump, a resume), and to the next instruction
// wherever an instruction may also go on in its own state. A register that a path may read is
// never listed. A function too large to analyse within a fixed budget (registers times states)
// gets no lists.
//
// Immutable once built; any thread. `of` keeps one analysis per live executable.
#pragma once

#include <trelvon/vm_instructions_fullset/fullset.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace trelvon::vm_runtime {

class RegisterLiveness {
 public:
  using Executable = vm_instructions_fullset::Executable;
  using RegisterId = vm_bytecode_core::RegisterId;

  // The analysis of `executable`, built once per executable and shared by every runtime of it.
  static std::shared_ptr<const RegisterLiveness> of(
      const std::shared_ptr<const Executable>& executable);
  // A fresh analysis (tests, and `of`).
  explicit RegisterLiveness(const Executable& executable);

  // The registers dead where a frame starts `state` of `func`; empty when none is known.
  std::span<const RegisterId> dead_at_start(std::uint64_t func, std::uint64_t state) const {
    if (func >= functions_.size() || state >= functions_[func].size()) return {};
    return functions_[func][state];
  }

 private:
  std::vector<std::vector<std::vector<RegisterId>>> functions_;
};

}  // namespace trelvon::vm_runtime
