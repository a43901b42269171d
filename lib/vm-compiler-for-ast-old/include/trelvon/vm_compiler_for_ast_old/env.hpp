// Per-function bookkeeping of the workflow compiler.
//
// While one function is compiled every lowering step works against:
//  - `LocalFrame`: a register for every input, named local and temporary. Registers are
//    numbered from 0 by one counter; inputs first, every named local takes a fresh number at
//    its first declaration, temporaries reuse released registers last-released-first.
//  - `FlowState`: per slot, whether the local is definitely assigned on the path compiled.
//  - `ConditionalJoin`, `WhileLoopPlan`, `ForLoopPlan`: the flow joins after conditionals
//    (intersection) and around loops (the entry flow).
//  - `LoopControlStack`: the enclosing loops that `break` and `continue` leave.
//  - `FunctionStates`: the states (basic blocks) under construction and the current one.
//
//   LocalFrame frame;  FlowState flow;
//   frame.declare_input(flow, "a");                 // slot 0, r0, initialized
//   auto t = frame.allocate_temporary_register();   // r1
//   t.release();                                    // r1 is handed out next
//
// None of these objects outlives the compilation of one function; none is shared between
// threads. A `TemporaryRegister` returns its register to the frame's free list when it is
// released or destroyed; the list lives as long as its last holder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <trelvon/vm_compiler_for_ast_old/bytecode.hpp>
#include <trelvon/vm_compiler_for_ast_old/error.hpp>

namespace trelvon::vm_compiler_for_ast_old {

// ------------------------------------------------------------------ small utility types

// A value tagged with an empty marker type, to tell apart values of the same
// representation that play different roles.
template <typename T, typename Marker>
struct Marked {
  T value;
};
struct AssignmentTargetMarker {};
struct PromiseMarker {};

// A list that may be empty; code that handles the non-empty form relies on an element.
template <typename T>
class EEVec {
 public:
  EEVec() = default;
  explicit EEVec(std::vector<T> items) : items_(std::move(items)) {}
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::vector<T>& items() { return items_; }
  const std::vector<T>& items() const { return items_; }

  // Applies `f` to the elements in order; the first error is returned at once and the
  // elements not yet mapped are dropped. `Empty` never calls `f`.
  template <typename F>
  auto try_map(F&& f) && -> tl::expected<EEVec<typename std::invoke_result_t<F, T&&>::value_type>,
                                         typename std::invoke_result_t<F, T&&>::error_type> {
    using R = typename std::invoke_result_t<F, T&&>::value_type;
    std::vector<R> out;
    out.reserve(items_.size());
    for (auto& item : items_) {
      auto r = f(std::move(item));
      if (!r) {
        items_.clear();
        return tl::unexpected(std::move(r).error());
      }
      out.push_back(std::move(*r));
    }
    items_.clear();
    return EEVec<R>(std::move(out));
  }

 private:
  std::vector<T> items_;
};

// ------------------------------------------------------------------ registers

using FreeRegisters = std::shared_ptr<std::vector<RegisterId>>;

// A register on loan from the frame; move-only. Releasing it (or destroying it) pushes the
// register onto the frame's free list, at most once.
class TemporaryRegister {
 public:
  TemporaryRegister(RegisterId reg, FreeRegisters free) : reg_(reg), free_(std::move(free)) {}
  TemporaryRegister(TemporaryRegister&& o) noexcept : reg_(o.reg_), free_(std::move(o.free_)) {}
  TemporaryRegister& operator=(TemporaryRegister&& o) noexcept {
    if (this != &o) {
      release();
      reg_ = o.reg_;
      free_ = std::move(o.free_);
    }
    return *this;
  }
  TemporaryRegister(const TemporaryRegister&) = delete;
  TemporaryRegister& operator=(const TemporaryRegister&) = delete;
  ~TemporaryRegister() { release(); }

  RegisterId reg() const { return reg_; }
  void release() {
    if (free_) {
      free_->push_back(reg_);
      free_.reset();
    }
  }

 private:
  RegisterId reg_;
  FreeRegisters free_;
};

// A register held by the lowering: an input's or named local's (releasing does nothing) or a
// temporary.
class RegisterHandle {
 public:
  static RegisterHandle plain(RegisterId reg) { return RegisterHandle(reg); }
  RegisterHandle(TemporaryRegister temp)  // NOLINT(google-explicit-constructor)
      : reg_(temp.reg()), temp_(std::move(temp)) {}

  RegisterId reg() const { return reg_; }
  bool is_temporary() const { return temp_.has_value(); }
  void release() {
    if (temp_) temp_->release();
  }

 private:
  explicit RegisterHandle(RegisterId reg) : reg_(reg) {}
  RegisterId reg_;
  std::optional<TemporaryRegister> temp_;
};

using PromiseRegister = Marked<RegisterHandle, PromiseMarker>;

// ------------------------------------------------------------------ flow

// Per slot: definitely initialized on the path being compiled. Only grows; a slot beyond
// the end counts as not initialized.
class FlowState {
 public:
  void ensure_slot(std::uint64_t slot) {
    if (flags_.size() <= slot) flags_.resize(slot + 1, false);
  }
  bool is_initialized(std::uint64_t slot) const { return slot < flags_.size() && flags_[slot]; }
  void mark_initialized(std::uint64_t slot) {
    ensure_slot(slot);
    flags_[slot] = true;
  }
  std::size_t size() const { return flags_.size(); }
  const std::vector<bool>& flags() const { return flags_; }

  // A slot is initialized if it is in any flow. `flows` must not be empty.
  static FlowState union_branches(const std::vector<FlowState>& flows);
  // A slot is initialized only if it is in every flow. `flows` must not be empty.
  static FlowState intersect_branches(const std::vector<FlowState>& flows);

  friend bool operator==(const FlowState&, const FlowState&) = default;

 private:
  std::vector<bool> flags_;
};

struct LocalSlot {
  std::uint64_t slot;
  RegisterId reg;
};
using TargetSlot = Marked<LocalSlot, AssignmentTargetMarker>;

// ------------------------------------------------------------------ frame

class LocalFrame {
 public:
  LocalFrame() : free_(std::make_shared<std::vector<RegisterId>>()) {}

  // Gives a new name the next slot and register and marks it initialized; a name already
  // declared gives nothing and changes nothing.
  std::optional<LocalSlot> declare_input(FlowState& flow, std::string name);
  // The slot of a declared name, or a new slot and fresh register; the flow is extended to
  // cover the slot, whose flag is not set.
  LocalSlot get_or_declare_local(std::string_view name, FlowState& flow);
  // The slot of a name that is declared and definitely initialized in `flow`.
  std::optional<LocalSlot> resolve_initialized_local(std::string_view name,
                                                     const FlowState& flow) const;
  // The most recently released register, else a fresh one.
  TemporaryRegister allocate_temporary_register();
  // A fresh register that is never released nor reused.
  RegisterId fresh_register() { return RegisterId{next_register_++}; }

  std::uint64_t next_register() const { return next_register_; }
  const std::vector<RegisterId>& free_registers() const { return *free_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<RegisterId> slots_;
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> names_;
  FreeRegisters free_;
  std::uint64_t next_register_ = 0;
};

// `get_or_declare` and `mark_initialized` of an assignment target.
inline TargetSlot get_or_declare(LocalFrame& frame, FlowState& flow, std::string_view name) {
  return TargetSlot{frame.get_or_declare_local(name, flow)};
}
inline void mark_initialized(const TargetSlot& target, FlowState& flow) {
  flow.mark_initialized(target.value.slot);
}

// ------------------------------------------------------------------ joins and loops

// The flows that reach the point after an if / elif / else chain.
class ConditionalJoin {
 public:
  ConditionalJoin(const FlowState& entry, StateId join_state)
      : entry_flow_(entry), join_state_(join_state) {}

  FlowState branch_flow() const { return entry_flow_; }
  const FlowState& entry_flow() const { return entry_flow_; }
  StateId join_state() const { return join_state_; }
  bool joined() const { return !branch_flows_.empty(); }
  void record_continuation(FlowState flow) { branch_flows_.push_back(std::move(flow)); }
  void record_fallthrough() { branch_flows_.push_back(entry_flow_); }
  // Nothing when no branch reaches the join; else the intersection of the recorded flows.
  std::optional<std::pair<FlowState, StateId>> finish() &&;

 private:
  FlowState entry_flow_;
  std::vector<FlowState> branch_flows_;
  StateId join_state_;
};

struct LoopControl {
  StateId break_target;
  StateId continue_target;
  std::uint64_t handler_depth;
};

// The enclosing loops, innermost last. Value semantics.
class LoopControlStack {
 public:
  LoopControlStack with_loop(LoopControl entry) const {
    LoopControlStack s = *this;
    s.entries_.push_back(entry);
    return s;
  }
  bool empty() const { return entries_.empty(); }
  const LoopControl& innermost() const { return entries_.back(); }

 private:
  std::vector<LoopControl> entries_;
};

struct WhileLoopPlan {
  FlowState entry_flow;
  StateId condition_state;
  StateId body_state;
  StateId exit_state;
  FlowState condition_flow() const { return entry_flow; }
  FlowState body_flow() const { return entry_flow; }
};

struct ForLoopPlan {
  FlowState entry_flow;
  StateId condition_state;
  StateId body_state;
  StateId continue_state;
  StateId exit_state;
  FlowState condition_flow() const { return entry_flow; }
  FlowState body_flow() const { return entry_flow; }
  FlowState continue_flow() const { return entry_flow; }
};

// ------------------------------------------------------------------ states

// The states of the function under construction and the one receiving instructions.
class FunctionStates {
 public:
  // One empty state, 0, current.
  FunctionStates();

  // Appends an empty state; the current state is unchanged.
  StateId reserve_state();
  // Appends to the current state. Emitting with no current state is a defect of the
  // lowering and aborts.
  void emit(Instruction instruction);

  std::optional<StateId> current_state;

  std::size_t size() const { return states_.size(); }
  const std::vector<Instruction>& state(std::size_t i) const { return states_[i]; }
  std::vector<std::vector<Instruction>> take() && { return std::move(states_); }

 private:
  std::vector<std::vector<Instruction>> states_;
};

}  // namespace trelvon::vm_compiler_for_ast_old
