/*
 * Settles promises and wakes the frames parked on them, and implements the register, handler and
 * select operations those frames rely on. A settlement finds the promise, takes its waiters out,
 * stores the outcome in the table entry, then moves each waiting frame to the back of the ready
 * queue with a copy of that outcome. An await waiter owns its frame, while the arms of a select
 * share one frame kept in select_states, which the first arm to fire takes. The cached listing of
 * waiting promises also feeds the frame count behind reserve_frame.
 */
#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <trelvon/vm_runtime_core/run_limits.hpp>

#include <fmt/format.h>

namespace trelvon::vm_runtime_core {

std::string TooManyRegistersError::message() const {
  return fmt::format("a frame of {} registers exceeds the limit of {} registers", num_regs,
                     max_registers);
}

std::string TooManyRegistersError::debug() const {
  return fmt::format("TooManyRegistersError {{ num_regs: {} }}", num_regs);
}

std::string PromiseStateNotFoundError::debug() const {
  return fmt::format("PromiseStateNotFoundError {{ promise_state_id: PromiseStateId({}) }}",
                     promise_state_id.value);
}

std::string WaiterRegisterOutOfRangeError::debug() const {
  return fmt::format(
      "WaiterRegisterOutOfRangeError {{ promise_state_id: PromiseStateId({}), register: r{} }}",
      promise_state_id.value, register_id.value);
}

tl::expected<Registers, TooManyRegistersError> Registers::new_for_fn_call(
    std::uint64_t num_regs, std::vector<PromiseValue> args) {
  // Both sizes are compared before any allocation, so a num_regs such as UINT64_MAX is refused
  // instead of reserved. The error carries the larger of the two, as either may be the one over
  // the limit.
  if (num_regs > max_registers || args.size() > max_registers) {
    return tl::unexpected(TooManyRegistersError{std::max<std::uint64_t>(num_regs, args.size())});
  }
  std::vector<Slot> slots;
  slots.reserve(std::max<std::size_t>(num_regs, args.size()));
  // Arguments fill the first registers and empty slots pad up to num_regs: 3 registers and 1
  // argument give one filled and two empty. Extra arguments widen the frame, so 2 registers and 3
  // arguments give 3.
  for (auto& a : args) slots.emplace_back(std::move(a));
  while (slots.size() < num_regs) slots.emplace_back();
  return Registers(std::move(slots));
}

namespace {

// Innermost block first, within a block in order.
template <typename Blocks>
auto find_handler(Blocks& blocks, std::string_view type_name)
    -> std::pair<std::size_t, decltype(&blocks[0][0])> {
  // The index is tested before it is decremented, so the unsigned counter ends at 0 and an empty
  // list skips the loop.
  for (std::size_t b = blocks.size(); b-- > 0;) {
    for (auto& handler : blocks[b]) {
      // A handler that lists no types catches every exception.
      bool matches = handler.exception_types.empty();
      for (const auto& t : handler.exception_types) {
        if (t == type_name) {
          matches = true;
          break;
        }
      }
      if (matches) return {b, &handler};
    }
  }
  return {0, nullptr};
}

}  // namespace

std::optional<ExceptionHandler> ExceptionHandlers::take_matching(std::string_view type_name) {
  auto [b, handler] = find_handler(blocks_, type_name);
  if (!handler) return std::nullopt;
  ExceptionHandler taken = std::move(*handler);
  // Drops the matching block and those inside it, so an exception raised later is matched against
  // the enclosing blocks only. With blocks [outer, inner], a match in outer (b = 0) leaves none
  // and a match in inner (b = 1) leaves outer. The handler is moved out first because the resize
  // destroys it.
  blocks_.resize(b);
  return taken;
}

const ExceptionHandler* ExceptionHandlers::find_matching(std::string_view type_name) const {
  return find_handler(blocks_, type_name).second;
}

bool ExceptionHandlers::pop(std::uint64_t count) {
  // The subtraction below is unsigned and would wrap, so a count that is too large is refused with
  // the blocks untouched.
  if (count > blocks_.size()) return false;
  blocks_.resize(blocks_.size() - count);
  return true;
}

bool immediate_resume(Frame& frame, StateId resume, RegisterId dst, PromiseValue value) {
  // Checked before the state changes, so a false return leaves the frame as it was. It is also why
  // the result of set can be ignored below.
  if (!frame.regs.contains(dst)) return false;
  frame.state = resume;
  (void)frame.regs.set(dst, std::move(value));
  return true;
}

void immediate_raise_exception(Frame& frame, StateId resume, Exception exception) {
  frame.state = resume;
  frame.set_exception_if_none(std::move(exception));
}

SelectStateId SelectStates::insert(Continuation<ResumeSelectArm> continuation) {
  SelectStateId id = next_select_state_id_;
  // Ids are not reused once a wake-up erases the entry, so a claim left behind on another promise
  // cannot match a later select.
  next_select_state_id_.value += 1;
  continuations_.insert_or_assign(id, std::move(continuation));
  return id;
}

namespace {

// Checks, before anything changes, that every waiter that a resolution would write into names a
// register inside its frame. Claims of one select after the first are skipped as the wake-up
// below skips them.
std::optional<WaiterRegisterOutOfRangeError> check_waiter_registers(PromiseStateId id,
                                                                    const Waiting& waiting,
                                                                    const SelectStates& selects) {
  std::vector<SelectStateId> fired;
  for (const auto& waiter : waiting.waiters) {
    if (auto* aw = std::get_if<AwaitWaiter>(&waiter)) {
      const auto& c = aw->continuation;
      if (!c.prepared_resume_frame.regs.contains(c.resumer.dst)) {
        return WaiterRegisterOutOfRangeError{id, c.resumer.dst};
      }
      continue;
    }
    const auto& claim = std::get<SelectWaiter>(waiter).claim;
    bool already = false;
    for (auto f : fired) already = already || f == claim.select_state_id;
    if (already) continue;
    auto it = selects.continuations().find(claim.select_state_id);
    // The select was already woken through another promise; wake skips such a claim too, so its
    // register does not matter.
    if (it == selects.continuations().end()) continue;
    fired.push_back(claim.select_state_id);
    if (!it->second.prepared_resume_frame.regs.contains(claim.arm.dst)) {
      return WaiterRegisterOutOfRangeError{id, claim.arm.dst};
    }
  }
  return std::nullopt;
}

enum class Settlement { resolve, reject };

// Wakes the waiters with copies of `value` (resolve) or `exception` (reject).
void wake(RuntimeState& state, std::vector<PromiseWaiter>& waiters, const PromiseValue* value,
          const Exception* exception) {
  if (waiters.empty()) return;
  // Each woken frame gets a copy, which shares what the value holds.
  for (auto& waiter : waiters) {
    if (auto* aw = std::get_if<AwaitWaiter>(&waiter)) {
      // Moved straight into the queue, then given the value there.
      Frame& frame = state.ready.emplace_back(std::move(aw->continuation.prepared_resume_frame));
      // An await frame keeps the state it was parked with; only a select frame gets its state
      // here, because that depends on the arm that fired.
      if (value) {
        // Checked before anything changed: the register is inside the frame.
        *frame.regs.get_mut(aw->continuation.resumer.dst) = *value;
      } else {
        frame.set_exception_if_none(*exception);
      }
      continue;
    }
    const auto& claim = std::get<SelectWaiter>(waiter).claim;
    auto& conts = state.select_states.continuations();
    auto it = conts.find(claim.select_state_id);
    if (it == conts.end()) continue;
    Frame& frame = state.ready.emplace_back(std::move(it->second.prepared_resume_frame));
    // Erasing the entry makes a select wake once: a second arm on this promise, or a claim on
    // another one, then fails the lookup above.
    conts.erase(it);
    frame.state = claim.arm.resume;
    if (value) {
      (void)frame.regs.set(claim.arm.dst, *value);
    } else {
      frame.set_exception_if_none(*exception);
    }
  }
}

}  // namespace

tl::expected<void, SettlePromiseError<PromiseValue>> RuntimeState::resolve_promise(
    PromiseStateId id, PromiseValue value) {
  PromiseState* slot = promise_states.get_mut(id);
  // A given id without an entry was settled, and dropped once nothing could read it.
  if (!slot && promise_states.issued(id)) {
    // The refused value travels back to the caller inside the error.
    return tl::unexpected(AlreadySettled<PromiseValue>{std::move(value)});
  }
  if (!slot) return tl::unexpected(PromiseStateNotFoundError{id});
  auto* waiting = std::get_if<Waiting>(slot);
  if (!waiting) return tl::unexpected(AlreadySettled<PromiseValue>{std::move(value)});
  // The last point of refusal: until here the promise still waits with its waiters in place.
  if (auto bad = check_waiter_registers(id, *waiting, select_states)) {
    return tl::unexpected(*bad);
  }
  // Taken out first, because emplacing Settled destroys the Waiting that owns them.
  std::vector<PromiseWaiter> waiters = std::move(waiting->waiters);
  // Settled in place: Resolved with None, then the value moved in.
  PromiseValue& stored = std::get<Resolved>(slot->emplace<Settled>().settled).value;
  stored = std::move(value);
  wake(*this, waiters, &stored, nullptr);
  spare_storage.give_waiters(std::move(waiters));
  return {};
}

tl::expected<void, SettlePromiseError<Exception>> RuntimeState::reject_promise(
    PromiseStateId id, Exception exception) {
  PromiseState* slot = promise_states.get_mut(id);
  if (!slot && promise_states.issued(id)) {
    return tl::unexpected(AlreadySettled<Exception>{std::move(exception)});
  }
  if (!slot) return tl::unexpected(PromiseStateNotFoundError{id});
  auto* waiting = std::get_if<Waiting>(slot);
  if (!waiting) return tl::unexpected(AlreadySettled<Exception>{std::move(exception)});
  // No register check is needed here, since a rejection gives the woken frames an exception and
  // writes no register.
  std::vector<PromiseWaiter> waiters = std::move(waiting->waiters);
  *slot = Settled{Rejected{std::move(exception)}};
  const Exception& stored = std::get<Rejected>(std::get<Settled>(*slot).settled).exception.get();
  wake(*this, waiters, nullptr, &stored);
  spare_storage.give_waiters(std::move(waiters));
  return {};
}

// Updates a cache although it is const: ids that settled or were dropped are removed, then only
// entries added since the last call are scanned. With listed_ at 5 and next_id_ at 8, those are
// ids 5 to 7. This relies on a settled entry not going back to Waiting, as a removed id below
// listed_ is not looked at again. The returned reference is the cache itself, so a later call can
// change its contents.
const std::vector<std::uint64_t>& PromiseStates::waiting_ids() const {
  if (next_id_ < listed_) {
    // Emptied by a move: listed anew.
    maybe_waiting_.clear();
    listed_ = 0;
  }
  std::erase_if(maybe_waiting_, [this](std::uint64_t id) {
    const PromiseState* p = get(PromiseStateId{id});
    return !p || !std::holds_alternative<Waiting>(*p);
  });
  // The entries appended since the last listing are the last ones, from the first id not listed.
  auto from = std::lower_bound(ids_.begin(), ids_.end(), listed_);
  for (auto it = from; it != ids_.end(); ++it) {
    if (std::holds_alternative<Waiting>(states_[static_cast<std::size_t>(it - ids_.begin())])) {
      maybe_waiting_.push_back(*it);
    }
  }
  listed_ = next_id_;
  return maybe_waiting_;
}

std::vector<PromiseStateId> RuntimeState::waiting_promise_ids() const {
  const auto& waiting = promise_states.waiting_ids();
  std::vector<PromiseStateId> ids;
  ids.reserve(waiting.size());
  for (std::uint64_t id : waiting) ids.push_back(PromiseStateId{id});
  return ids;
}

std::uint64_t RuntimeState::count_held_frames() const {
  std::uint64_t count = ready.size() + select_states.continuations().size();
  for (std::uint64_t id : promise_states.waiting_ids()) {
    const PromiseState* p = promise_states.get(PromiseStateId{id});
    const auto* waiting = p ? std::get_if<Waiting>(p) : nullptr;
    if (!waiting) continue;
    for (const auto& waiter : waiting->waiters) {
      // Select waiters are left out because their one frame was counted with the continuations
      // above, however many promises hold its claims.
      if (std::holds_alternative<AwaitWaiter>(waiter)) ++count;
    }
  }
  return count;
}

// Uses the known count, or counts the held frames when there is none, and stores the result on
// both paths. With a limit of 10 and 9 live frames, a call stores 10 and succeeds; the next is
// refused and the count stays 10.
bool RuntimeState::reserve_frame() {
  // The frame being stepped is held by none of the containers.
  std::uint64_t live =
      live_frame_count.known() ? *live_frame_count.known() : count_held_frames() + 1;
  if (live >= max_live_frames) {
    live_frame_count.set(live);
    return false;
  }
  live_frame_count.set(live + 1);
  return true;
}

}  // namespace trelvon::vm_runtime_core
