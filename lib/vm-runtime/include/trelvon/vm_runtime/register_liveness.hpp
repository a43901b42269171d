// Which registers are dead where a frame starts a state: those that no path from there can read
// before writing them anew (the temporary a `+` or a literal was built in, once the instruction
// that combines it has run; a result nothing reads). Every frame the state holds between steps
// (ready, parked on a promise, resumed after an effect) stands at the start of a state, so the
// runtime empties these registers before it measures the state or a snapshot is taken: a run
// holds, counts and stores only what it can still read, and the step loop pays nothing for it.
//
//   auto liveness = RegisterLiveness::of(executable);   // shared per executable
//   liveness->clear_dead(func, state, frame.regs.slots());
//
// The analysis is conservative: a path counts from every instruction to every handler state of
// its function (an exception may leave any instruction while any handler block is pushed), to
// every state an instruction may continue at (a jump, a resume), and to the next instruction
// wherever an instruction may also go on in its own state. A register that a path may read is
// never emptied.
//
// Space and time are linear in the executable: each register's live range is kept as runs of
// consecutive states (a register a handler reads is live at every state), found by a walk back
// from its reads that stops at its writes. A function whose walks would cost more than a fixed
// multiple of its size keeps whole the registers it could not walk in time (its shortest live
// ranges are walked first), and a register whose runs would take more than a fixed multiple of
// the function's size in all is kept from its first state to its last: both only keep values a
// little longer, never empty one a path reads.
//
// Immutable once built; any thread. `of` keeps the analyses of at most `max_cached` live
// executables (the ones used last), each released with its executable.
#pragma once

#include <trelvon/vm_instructions_fullset/fullset.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace trelvon::vm_runtime {

class RegisterLiveness {
 public:
  using Executable = vm_instructions_fullset::Executable;
  using RegisterId = vm_bytecode_core::RegisterId;

  // The analyses `of` keeps, of the executables used last.
  static constexpr std::size_t max_cached = 64;

  // The analysis of `executable`, built once per executable and shared by every runtime of it.
  static std::shared_ptr<const RegisterLiveness> of(
      const std::shared_ptr<const Executable>& executable);
  // A fresh analysis (tests, benchmarks, and `of`).
  explicit RegisterLiveness(const Executable& executable);

  // Empties, in `slots` (a frame of `func` standing at the start of `state`), every register
  // no path from there reads before writing it. Nothing where the state is unknown or empty.
  template <typename Slot>
  void clear_dead(std::uint64_t func, std::uint64_t state, std::vector<Slot>& slots) const {
    const Function* f = analysed(func, state);
    if (!f) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slots.size(), f->regs));
    for (std::size_t r = 0; r < n; ++r) {
      if (slots[r] && !f->live(r, state)) slots[r].reset();
    }
  }

  // Whether register `reg` may be read from the start of `state` of `func` on (true where
  // nothing is known: an unknown or empty state, a register beyond the function's).
  bool live_at_start(std::uint64_t func, std::uint64_t state, std::uint64_t reg) const {
    const Function* f = analysed(func, state);
    return !f || reg >= f->regs || f->live(reg, state);
  }

  // The registers `clear_dead` empties at the start of `state` of `func`, in order (tests).
  std::vector<RegisterId> dead_at_start(std::uint64_t func, std::uint64_t state) const;

  // What the analysis holds, in bytes (benchmarks, tests).
  std::size_t bytes() const;

 private:
  // Register `reg` is live at the start of the states [begin, end).
  struct Run {
    std::uint32_t reg = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  struct Function {
    // Registers below this are emptied where dead; 0 when the function is not analysed.
    std::uint64_t regs = 0;
    // Per state: whether it has instructions (a frame at an empty state is left whole).
    std::vector<bool> analysed;
    // Sorted by register, then by state.
    std::vector<Run> runs;
    bool live(std::uint64_t reg, std::uint64_t state) const;
  };

  const Function* analysed(std::uint64_t func, std::uint64_t state) const {
    if (func >= functions_.size()) return nullptr;
    const Function& f = functions_[func];
    if (f.regs == 0 || state >= f.analysed.size() || !f.analysed[state]) return nullptr;
    return &f;
  }

  static Function analyse(const vm_instructions_fullset::Function& f);

  std::vector<Function> functions_;
};

}  // namespace trelvon::vm_runtime
