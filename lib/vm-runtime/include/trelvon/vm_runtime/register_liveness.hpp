// Which registers an instruction leaves dead: for every instruction of an executable, the
// registers it reads or writes that no path from it can read again before writing them anew (the
// temporary a `+` or a literal was built in, once the instruction that combines it has run; a
// result nothing reads). The step loop empties them once the instruction has run and the frame
// goes on in the same state, so that a run holds, and its state counts, only what it can still
// read.
//
//   auto liveness = RegisterLiveness::of(executable);   // shared per executable
//   for (RegisterId r : liveness->dead_after(func, state, i)) frame.regs.slots()[r.value].reset();
//
// The analysis is conservative: a path counts from every instruction to every handler state of
// its function (an exception may leave any instruction while any handler block is pushed), to
// every state an instruction may continue at (a jump, a resume), and to the next instruction
// wherever an instruction may also go on in its own state. A register that a path may read is
// never listed; what is not listed stays as it was. A function too large to analyse within a
// fixed budget (registers times states) gets no lists.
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

  // The dead registers after each instruction of one state: `at(i)` for instruction i.
  struct StateLists {
    std::vector<std::uint32_t> offsets;  // instructions + 1
    std::vector<RegisterId> regs;
    std::span<const RegisterId> at(std::size_t i) const {
      if (i + 1 >= offsets.size()) return {};
      return {regs.data() + offsets[i], regs.data() + offsets[i + 1]};
    }
  };
  // Null when the state has no lists (not analysed, or nothing dies in it).
  const StateLists* state(std::uint64_t func, std::uint64_t state) const {
    if (func >= functions_.size() || state >= functions_[func].size()) return nullptr;
    const StateLists& s = functions_[func][state];
    return s.regs.empty() ? nullptr : &s;
  }
  std::span<const RegisterId> dead_after(std::uint64_t func, std::uint64_t state,
                                         std::size_t i) const {
    const StateLists* s = this->state(func, state);
    return s ? s->at(i) : std::span<const RegisterId>{};
  }

 private:
  std::vector<std::vector<StateLists>> functions_;
};

}  // namespace trelvon::vm_runtime
