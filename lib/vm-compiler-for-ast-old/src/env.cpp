/*
 * Keeps the bookkeeping used while one function is lowered: which register a name lives in, which
 * slots hold a value on the current path, and which state receives instructions. `LocalFrame`
 * gives names their slots and registers, while `FlowState` tracks initialization separately, so
 * that branches can differ and be joined later. `FunctionStates` collects the instructions state
 * by state. Broken internal assumptions abort the process instead of becoming compile errors.
 */
#include <trelvon/vm_compiler_for_ast_old/env.hpp>

#include <cstdlib>

#include <trelvon/log/log.hpp>

namespace trelvon::vm_compiler_for_ast_old {

namespace {
const log::Logger logger{"trelvon_vm_compiler_for_ast_old::env"};

[[noreturn]] void defect(const char* what) {
  logger.error(what);
  std::abort();
}

}  // namespace

// A slot is set in the result if at least one flow sets it. Flows may differ in length, and a
// missing slot counts as unset: {1,0} with {0,0,1} gives {1,0,1}.
FlowState FlowState::union_branches(const std::vector<FlowState>& flows) {
  if (flows.empty()) defect("internal error: joining an empty list of flows");
  FlowState result = flows.front();
  for (std::size_t i = 1; i < flows.size(); ++i) {
    const auto& other = flows[i].flags_;
    if (result.flags_.size() < other.size()) result.flags_.resize(other.size(), false);
    for (std::size_t s = 0; s < other.size(); ++s) result.flags_[s] = result.flags_[s] || other[s];
  }
  return result;
}

// A slot stays set only if every flow sets it, as needed after a join that any branch may reach:
// {1,1} with {1,0,1} gives {1,0,0}.
FlowState FlowState::intersect_branches(const std::vector<FlowState>& flows) {
  if (flows.empty()) defect("internal error: joining an empty list of flows");
  FlowState result = flows.front();
  for (std::size_t i = 1; i < flows.size(); ++i) {
    const auto& other = flows[i].flags_;
    if (result.flags_.size() < other.size()) result.flags_.resize(other.size(), false);
    // Runs over the result's length, not the other's, so that slots the shorter flow never knew
    // are cleared too.
    for (std::size_t s = 0; s < result.flags_.size(); ++s) {
      result.flags_[s] = result.flags_[s] && s < other.size() && other[s];
    }
  }
  return result;
}

// A repeated name is turned down before a slot or register is taken, so the frame and flow stay
// unchanged.
std::optional<LocalSlot> LocalFrame::declare_input(FlowState& flow, std::string name) {
  if (names_.find(std::string_view(name)) != names_.end()) return std::nullopt;
  const std::uint64_t slot = slots_.size();
  const RegisterId reg{next_register_++};
  slots_.push_back(reg);
  names_.emplace(std::move(name), slot);
  flow.mark_initialized(slot);
  return LocalSlot{slot, reg};
}

// Does not call `mark_initialized`, unlike `declare_input`: a declared name is not yet a readable
// one. A known name keeps its slot and register.
LocalSlot LocalFrame::get_or_declare_local(std::string_view name, FlowState& flow) {
  std::uint64_t slot;
  if (auto it = names_.find(name); it != names_.end()) {
    slot = it->second;
  } else {
    slot = slots_.size();
    slots_.push_back(RegisterId{next_register_++});
    names_.emplace(std::string(name), slot);
  }
  flow.ensure_slot(slot);
  return LocalSlot{slot, slots_[slot]};
}

// A name that is declared but not initialized on this path gives the same empty result as a name
// never seen.
std::optional<LocalSlot> LocalFrame::resolve_initialized_local(std::string_view name,
                                                               const FlowState& flow) const {
  auto it = names_.find(name);
  if (it == names_.end() || !flow.is_initialized(it->second)) return std::nullopt;
  return LocalSlot{it->second, slots_[it->second]};
}

// The most recently freed register is reused first; the frame grows only when none is free. The
// handle also receives the free list.
TemporaryRegister LocalFrame::allocate_temporary_register() {
  if (!free_->empty()) {
    const RegisterId reg = free_->back();
    free_->pop_back();
    return TemporaryRegister(reg, free_);
  }
  return TemporaryRegister(RegisterId{next_register_++}, free_);
}

// Empty when no branch recorded a flow. Otherwise a local counts as initialized after the join
// only if it was in every recorded branch.
std::optional<std::pair<FlowState, StateId>> ConditionalJoin::finish() && {
  if (branch_flows_.empty()) return std::nullopt;
  return std::pair{FlowState::intersect_branches(branch_flows_), join_state_};
}

// State 0 exists and is current from the start, so emitting can begin at once.
FunctionStates::FunctionStates() : current_state(StateId{0}) {
  states_.emplace_back();
}

// Adds an empty state without making it current, so jumps can target it before it is filled. The
// first call returns 1, since 0 is taken by the constructor.
StateId FunctionStates::reserve_state() {
  states_.emplace_back();
  return StateId{states_.size() - 1};
}

// `current_state` is empty once a path has ended, so callers must check reachability or select a
// state before emitting.
void FunctionStates::emit(Instruction instruction) {
  if (!current_state) {
    defect(
        "internal error: entered unreachable code: compiler should not emit instructions "
        "after a terminal");
  }
  states_[current_state->value].push_back(std::move(instruction));
}

}  // namespace trelvon::vm_compiler_for_ast_old
