/*
 * Runs one core-set instruction against a frame and the runtime state. `execute` visits the
 * instruction with an `Exec`, whose overloads check operands and then change the frame, the
 * promises or the ready queue. Calls go through `start_call`, whose register file `Exec` turns
 * into a queued frame; raises go through `bubble_exception`, which ends in a handler, the caller's
 * promise or an effect. The outcome tells who holds the frame next: after it is moved into a queue
 * or waiter list, the caller's reference names only a moved-from frame. The `Debug` visitor turns
 * errors into text.
 */
#include <trelvon/vm_interpreter_coreset/interpreter.hpp>

#include <trelvon/vm_interpreter_pureset/value_ops.hpp>
#include <trelvon/vm_runtime_core/run_limits.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace trelvon::vm_interpreter_coreset {

namespace {

using vm_interpreter::Continue;
using vm_interpreter::Emit;
using vm_interpreter::FrameReleased;
using vm_interpreter_utils::read_register;
using vm_runtime_core::Frame;
using vm_runtime_core::PromiseValue;
using vm_runtime_core::RuntimeState;
using Outcome = CoreSetInterpreter::Outcome;
using Result = tl::expected<Outcome, Error>;

// Only builds the error; the caller has already found `id` to be outside the frame's registers.
tl::unexpected<Error> oor(const Frame& frame, RegisterId id) {
  return tl::unexpected(Error{vm_interpreter_utils::out_of_range(frame.regs, id)});
}

// Folds a failed settle into the error that Return and bubbling share; it is a template because
// the settle error type depends on `T`. Whatever is neither a missing promise nor a waiter's bad
// register is reported as already settled.
template <typename T>
FnCallSettleError settle_error(const vm_runtime_core::SettlePromiseError<T>& e,
                               PromiseStateId ret) {
  using K = FnCallSettleError::Kind;
  if (std::holds_alternative<vm_runtime_core::PromiseStateNotFoundError>(e)) {
    return {K::ReturnPromiseNotFound, ret};
  }
  if (std::holds_alternative<vm_runtime_core::WaiterRegisterOutOfRangeError>(e)) {
    return {K::WaiterRegisterOutOfRange, ret};
  }
  return {K::ReturnPromiseAlreadySettled, ret};
}

// Holds references only, so it must not outlive the `execute` call that creates it.
struct Exec {
  const vm_instructions_fullset::Executable& exe;
  RuntimeState& state;
  Frame& frame;
  const CoreSetInterpreter& interp;

  Result operator()(const vm_instructions_coreset::Call& i) const {
    // The vector is borrowed from the spare storage. It goes back there if no callee starts;
    // otherwise it moves on into the callee's registers.
    std::vector<vm_runtime_core::Registers::Slot> slots = state.spare_storage.take_slots();
    auto ret = interp.start_call(exe, state, frame, i, slots);
    // Two ways of not starting: `!ret` is an error of the step, while an empty optional means the
    // frame limit was reached. The latter answers Continue, with "RecursionError" already raised
    // in the calling frame.
    if (!ret || !*ret) {
      state.spare_storage.give_slots(std::move(slots));
      if (!ret) return tl::unexpected(std::move(ret.error()));
      return Outcome{Continue{}};
    }
    // Built in its place in the queue.
    state.ready.emplace_back(
        i.function_id, vm_runtime_core::StateId{0}, vm_runtime_core::Registers(std::move(slots)),
        vm_runtime_core::PendingException(), vm_runtime_core::ExceptionHandlers(),
        vm_runtime_core::FrameKind(vm_runtime_core::FnCall{**ret}));
    // The caller runs on without waiting; it sees the result through the pending value that
    // `start_call` wrote to `dst`.
    return Outcome{Continue{}};
  }

  // Three paths: a ready value continues at once, a settled promise sends the frame through the
  // ready queue, and a waiting promise parks it.
  Result operator()(const vm_instructions_coreset::Await& i) const {
    // Checked first because the writes to `dst` further down discard their result.
    if (!frame.regs.contains(i.dst)) return oor(frame, i.dst);
    auto src = read_register(frame.regs, i.src);
    if (src.out_of_range()) return oor(frame, i.src);
    if (src.empty()) return tl::unexpected(Error{AwaitError{MissingOperand{i.src}}});
    if (src.value().is_ready()) {
      // With the same register on both sides the value is already in place.
      if (i.dst != i.src) {
        (void)frame.regs.set(i.dst, PromiseValue(src.value()));
      }
      frame.state = i.resume;
      return Outcome{Continue{}};
    }
    PromiseStateId p = src.value().pending_id();
    auto* promise = state.promise_states.get_mut(p);
    if (!promise) {
      return tl::unexpected(
          Error{AwaitError{SourcePromiseStateNotFound{PromiseStateNotFoundError{p}}}});
    }
    // The register can still hold a pending id after its promise was settled, so the promise
    // itself decides.
    if (auto* settled = std::get_if<vm_runtime_core::Settled>(promise)) {
      if (auto* resolved = std::get_if<vm_runtime_core::Resolved>(&settled->settled)) {
        (void)vm_runtime_core::immediate_resume(frame, i.resume, i.dst, resolved->value);
      } else {
        const auto& e = std::get<vm_runtime_core::Rejected>(settled->settled).exception.get();
        vm_runtime_core::immediate_raise_exception(frame, i.resume, e);
      }
      // Goes to the back of the queue, behind the frames that are already ready.
      state.ready.push_back(std::move(frame));
      return Outcome{FrameReleased{}};
    }
    // Must be set before the frame is moved into the waiter below.
    frame.state = i.resume;
    auto& waiters = std::get<vm_runtime_core::Waiting>(*promise).waiters;
    // Capacity 0 implies that no waiter is stored, so replacing the list with a spare one loses
    // nothing.
    if (waiters.capacity() == 0) waiters = state.spare_storage.take_waiters();
    // The promise now owns the frame, along with the register that is to receive the value.
    waiters.emplace_back(std::in_place_type<vm_runtime_core::AwaitWaiter>, std::move(frame),
                         vm_runtime_core::ResumeWithValue{i.dst});
    return Outcome{FrameReleased{}};
  }

  // Arms are tried in order, and the first one that is ready or settled wins, even if its promise
  // was rejected. With r1 waiting and r2 ready, the arm of r2 is taken and r1 gets no waiter. Only
  // when all arms wait is the frame parked.
  Result operator()(const vm_instructions_coreset::Select& i) const {
    if (i.arms.empty()) return tl::unexpected(Error{SelectError{EmptyArms{}}});
    // Covers all arms up front, so a bad register in a later arm is an error even if an earlier
    // arm would win. Empty registers are found only as far as the loop below gets.
    for (const auto& arm : i.arms) {
      if (!frame.regs.contains(arm.src)) return oor(frame, arm.src);
      if (!frame.regs.contains(arm.dst)) return oor(frame, arm.dst);
    }
    struct Claim {
      PromiseStateId promise;
      vm_runtime_core::SelectArm arm;
    };
    // Claims are collected first and registered after the loop. If the third arm fails or wins,
    // the promises of the first two must not be left with a waiter for this select.
    std::vector<Claim> claims;
    claims.reserve(i.arms.size());
    for (const auto& arm : i.arms) {
      auto src = read_register(frame.regs, arm.src);
      if (src.empty()) return tl::unexpected(Error{SelectError{MissingOperand{arm.src}}});
      if (src.value().is_ready()) {
        // As in Await, no copy is needed when source and destination are the same register.
        if (arm.dst != arm.src) {
          (void)frame.regs.set(arm.dst, PromiseValue(src.value()));
        }
        frame.state = arm.resume;
        return Outcome{Continue{}};
      }
      PromiseStateId p = src.value().pending_id();
      const auto* promise = state.promise_states.get(p);
      if (!promise) {
        return tl::unexpected(
            Error{SelectError{SourcePromiseStateNotFound{PromiseStateNotFoundError{p}}}});
      }
      if (const auto* settled = std::get_if<vm_runtime_core::Settled>(promise)) {
        if (const auto* resolved = std::get_if<vm_runtime_core::Resolved>(&settled->settled)) {
          (void)vm_runtime_core::immediate_resume(frame, arm.resume, arm.dst, resolved->value);
        } else {
          const auto& e = std::get<vm_runtime_core::Rejected>(settled->settled).exception.get();
          vm_runtime_core::immediate_raise_exception(frame, arm.resume, e);
        }
        // Unlike the ready value above, a settled promise sends the frame to the back of the
        // queue.
        state.ready.push_back(std::move(frame));
        return Outcome{FrameReleased{}};
      }
      claims.push_back(Claim{p, vm_runtime_core::SelectArm{arm.dst, arm.resume}});
    }
    // One frame cannot sit in several waiter lists, so it is stored once under `id` and the
    // promises get claims that refer to it.
    auto id = state.select_states.insert(
        vm_runtime_core::Continuation<vm_runtime_core::ResumeSelectArm>{std::move(frame), {}});
    // The loop above found these promises present and waiting, so the lookup and `std::get` rely
    // on that. Two arms on the same promise add two claims, in arm order.
    for (const auto& claim : claims) {
      std::get<vm_runtime_core::Waiting>(*state.promise_states.get_mut(claim.promise))
          .waiters.emplace_back(
              vm_runtime_core::SelectWaiter{vm_runtime_core::SelectStateClaim{id, claim.arm}});
    }
    return Outcome{FrameReleased{}};
  }

  Result operator()(const vm_instructions_coreset::PushExceptionHandlers& i) const {
    // All handlers are checked before the push, so a block is added whole or not at all. A handler
    // without `exception_dst` has no register to check.
    for (const auto& h : i.handlers) {
      if (h.exception_dst && !frame.regs.contains(*h.exception_dst)) {
        return oor(frame, *h.exception_dst);
      }
    }
    frame.exception_handler_blocks.push(i.handlers);
    return Outcome{Continue{}};
  }

  Result operator()(const vm_instructions_coreset::PopExceptionHandlers& i) const {
    // `pop` answers false when it cannot remove `count` blocks, which becomes the step's error.
    if (!frame.exception_handler_blocks.pop(i.count)) {
      return tl::unexpected(Error{ExceptionHandlersError{PopError{}}});
    }
    return Outcome{Continue{}};
  }

  Result operator()(const vm_instructions_coreset::Jump& i) const {
    frame.state = i.target_state;
    return Outcome{Continue{}};
  }

  // Leaves `frame.state` as it is when the condition is not truthy. The condition must be ready: a
  // pending one is a ConditionCheck error, not a reason to wait.
  Result operator()(const vm_instructions_coreset::JumpIf& i) const {
    auto cond = read_register(frame.regs, i.cond);
    if (cond.out_of_range()) return oor(frame, i.cond);
    if (cond.empty()) return tl::unexpected(Error{JumpIfError{MissingOperand{i.cond}}});
    const auto* v = (cond.value().is_ready() ? &cond.value().ready() : nullptr);
    if (!v) return tl::unexpected(Error{JumpIfError{ConditionCheck{}}});
    if (vm_interpreter_pureset::value::truthy(*v)) frame.state = i.target_state;
    return Outcome{Continue{}};
  }

  // Raises and bubbles within the same step, so the outcome is that of `bubble_exception`:
  // Continue at a handler, or the end of the frame.
  Result operator()(const vm_instructions_coreset::Raise& i) const {
    auto src = read_register(frame.regs, i.src);
    if (src.out_of_range()) return oor(frame, i.src);
    if (src.empty()) return tl::unexpected(Error{RaiseError{MissingOperand{i.src}}});
    const auto* v = (src.value().is_ready() ? &src.value().ready() : nullptr);
    // A pending value and a ready value of another type give the same error.
    if (!v || !v->is_exception()) return tl::unexpected(Error{RaiseError{SourceNotException{}}});
    frame.exception = v->as_exception();
    auto r = interp.bubble_exception(state, frame);
    // Widens the bubbling error to the general `Error`; the outcome type is already the same.
    if (!r) return tl::unexpected(Error{std::move(r.error())});
    return std::move(*r);
  }

  // A called function may return a value that is still pending, since it is handed to the caller's
  // promise as it is. The top-level frame must return a ready one, because its value leaves the
  // runtime as the Complete effect.
  Result operator()(const vm_instructions_coreset::Return& i) const {
    auto src = read_register(frame.regs, i.src);
    if (src.out_of_range()) return oor(frame, i.src);
    if (src.empty()) return tl::unexpected(Error{ReturnError{MissingOperand{i.src}}});
    if (const auto* call = std::get_if<vm_runtime_core::FnCall>(&frame.kind)) {
      // Copied out before the frame's contents are given away.
      PromiseStateId ret = call->ret;
      // The frame ends here, so its register is moved rather than copied.
      PromiseValue value = std::move(**frame.regs.get_mut(i.src));
      auto r = state.resolve_promise(ret, std::move(value));
      if (!r) return tl::unexpected(Error{ReturnError{settle_error(r.error(), ret)}});
      // Counterpart of `reserve_frame` in `start_call`; reached only after the promise was
      // settled.
      state.release_frame();
      return Outcome{FrameReleased{}};
    }
    const auto* v = (src.value().is_ready() ? &src.value().ready() : nullptr);
    if (!v) {
      return tl::unexpected(
          Error{ReturnError{TopLevelUnresolved{UnresolvedPromiseError{src.value().pending_id()}}}});
    }
    // The checks above guarantee a filled register with a ready value, which the double
    // dereference and `take_ready` depend on.
    ReadyValue value = std::move(**frame.regs.get_mut(i.src)).take_ready();
    state.release_frame();
    return Outcome{Emit<Effect>{Complete{std::move(value)}}};
  }
};

std::string reg(RegisterId r) {
  return fmt::format("r{}", r.value);
}

std::string debug_missing(const MissingOperand& m) {
  return "MissingOperand { register: " + reg(m.register_id) + " }";
}

// Prints only the kind; the promise id in `ret` does not appear in the text.
std::string debug_settle(const FnCallSettleError& e) {
  switch (e.kind) {
    case FnCallSettleError::Kind::ReturnPromiseNotFound:
      return "FnCall(ReturnPromiseNotFound)";
    case FnCallSettleError::Kind::ReturnPromiseAlreadySettled:
      return "FnCall(ReturnPromiseAlreadySettled)";
    case FnCallSettleError::Kind::WaiterRegisterOutOfRange:
      return "FnCall(WaiterRegisterOutOfRange)";
  }
  // Reached only for a value outside the three enumerators; the function must still return
  // something.
  return "";
}

std::string debug_top(const TopLevelUnresolved& t) {
  return "TopLevel(" + t.source.debug() + ")";
}

// Has one overload per alternative of `Error`, which `std::visit` needs to compile. Within an
// overload the alternatives are tested one by one and the last is fetched with `std::get`, so a
// new alternative needs its own test before that line, or `std::get` throws.
struct Debug {
  std::string operator()(const AwaitError& e) const {
    if (auto* nf = std::get_if<SourcePromiseStateNotFound>(&e.error)) {
      return "Await(SourcePromiseStateNotFound(" + nf->source.debug() + "))";
    }
    return "Await(" + debug_missing(std::get<MissingOperand>(e.error)) + ")";
  }
  std::string operator()(const SelectError& e) const {
    if (std::holds_alternative<EmptyArms>(e.error)) return "Select(EmptyArms)";
    if (auto* nf = std::get_if<SourcePromiseStateNotFound>(&e.error)) {
      return "Select(SourcePromiseStateNotFound(" + nf->source.debug() + "))";
    }
    return "Select(" + debug_missing(std::get<MissingOperand>(e.error)) + ")";
  }
  std::string operator()(const ReturnError& e) const {
    if (auto* t = std::get_if<TopLevelUnresolved>(&e.error)) return "Return(" + debug_top(*t) + ")";
    if (auto* f = std::get_if<FnCallSettleError>(&e.error)) {
      return "Return(" + debug_settle(*f) + ")";
    }
    return "Return(" + debug_missing(std::get<MissingOperand>(e.error)) + ")";
  }
  std::string operator()(const JumpIfError& e) const {
    if (std::holds_alternative<ConditionCheck>(e.error)) {
      return "JumpIf(ConditionCheck(NotAConditionalError))";
    }
    return "JumpIf(" + debug_missing(std::get<MissingOperand>(e.error)) + ")";
  }
  std::string operator()(const ExceptionHandlersError&) const {
    return "ExceptionHandlers(Pop(PopExceptionHandlersError))";
  }
  std::string operator()(const BubbleExceptionError& e) const {
    if (auto* t = std::get_if<TopLevelUnresolved>(&e.error)) {
      return "BubbleException(" + debug_top(*t) + ")";
    }
    if (auto* f = std::get_if<FnCallSettleError>(&e.error)) {
      return "BubbleException(" + debug_settle(*f) + ")";
    }
    return "BubbleException(" + std::get<RegisterOutOfRangeError>(e.error).debug() + ")";
  }
  std::string operator()(const RaiseError& e) const {
    if (std::holds_alternative<SourceNotException>(e.error)) return "Raise(SourceNotException)";
    return "Raise(" + debug_missing(std::get<MissingOperand>(e.error)) + ")";
  }
  std::string operator()(const CallError& e) const {
    if (auto* f = std::get_if<FunctionNotFound>(&e.error)) {
      // Doubled braces print as single ones: function 3 gives `Call(FunctionNotFound {
      // function_id: f3 })`.
      return fmt::format("Call(FunctionNotFound {{ function_id: f{} }})", f->function_id.value);
    }
    if (auto* t = std::get_if<TooManyRegisters>(&e.error)) {
      return "Call(TooManyRegisters(" + t->source.debug() + "))";
    }
    return "Call(" + debug_missing(std::get<MissingOperand>(e.error)) + ")";
  }
  // Printed without an instruction prefix, as this error is shared by several instructions.
  std::string operator()(const RegisterOutOfRangeError& e) const { return e.debug(); }
};

}  // namespace

// `start_call` hands this type to `raise_typed_exception`. The number in the message is read from
// `max_live_frames`, so it follows a change of the limit.
vm_runtime_core::IntermediateException RecursionLimitError::into_intermediate_exception() const {
  return {"RecursionError", fmt::format("maximum recursion depth exceeded ({} live frames)",
                                        vm_runtime_core::max_live_frames)};
}

std::string debug(const Error& error) {
  return std::visit(Debug{}, error);
}

std::string debug(const Effect& effect) {
  if (const auto* c = std::get_if<Complete>(&effect)) return "Complete(" + c->value.debug() + ")";
  return "UnhandledException(" + std::get<UnhandledException>(effect).exception.debug() + ")";
}

tl::expected<CoreSetInterpreter::Outcome, Error> CoreSetInterpreter::execute(
    const vm_instructions_fullset::Executable& executable, vm_runtime_core::RuntimeState& state,
    vm_runtime_core::Frame& frame, const vm_instructions_coreset::CoreSet& instruction) const {
  return std::visit(Exec{executable, state, frame, *this}, instruction.instruction);
}

// Everything that can fail is checked before `reserve_frame`, because a reserved frame is not
// given back here. A new check belongs above that call.
tl::expected<std::optional<PromiseStateId>, Error> CoreSetInterpreter::start_call(
    const vm_instructions_fullset::Executable& executable, vm_runtime_core::RuntimeState& state,
    vm_runtime_core::Frame& frame, const vm_instructions_coreset::Call& i,
    std::vector<vm_runtime_core::Registers::Slot>& slots) const {
  // The id is an index into `functions`, so an id equal to the size is already too large.
  if (i.function_id.value >= executable.functions.size()) {
    return tl::unexpected(Error{CallError{FunctionNotFound{i.function_id}}});
  }
  if (!frame.regs.contains(i.dst)) return oor(frame, i.dst);
  // Arguments must be filled but may be pending; the callee then receives the pending value.
  for (RegisterId id : i.args) {
    auto arg = read_register(frame.regs, id);
    if (arg.out_of_range()) return oor(frame, id);
    if (arg.empty()) return tl::unexpected(Error{CallError{MissingOperand{id}}});
  }
  const auto& callee = executable.functions[i.function_id.value];
  // Arguments count too, since the register file grows to hold them all; the error reports the
  // larger of the two numbers.
  if (callee.num_regs > vm_runtime_core::max_registers ||
      i.args.size() > vm_runtime_core::max_registers) {
    return tl::unexpected(Error{CallError{TooManyRegisters{vm_runtime_core::TooManyRegistersError{
        std::max<std::uint64_t>(callee.num_regs, i.args.size())}}}});
  }
  if (!state.reserve_frame()) {
    frame.raise_typed_exception(RecursionLimitError{});
    return std::optional<PromiseStateId>();
  }
  // The arguments are copied straight into the callee's first registers (sharing what they hold).
  const std::size_t size = std::max<std::size_t>(callee.num_regs, i.args.size());
  // With 5 registers and 3 arguments, slots 0 to 2 take the arguments and 3 and 4 stay empty; with
  // 2 registers and 3 arguments there are 3 slots.
  slots.reserve(size);
  for (RegisterId id : i.args) {
    const PromiseValue& arg = **frame.regs.get(id);
    slots.emplace_back(arg);
  }
  while (slots.size() < size) slots.emplace_back();
  // Comes after the arguments were copied, as `dst` may be one of them: in a call that reads r1
  // and writes r1, the callee must get the old value.
  PromiseStateId ret = state.promise_states.push_waiting();
  (void)frame.regs.set(i.dst, PromiseValue::pending(ret));
  return std::optional<PromiseStateId>(ret);
}

// Looks for a target in a fixed order: a matching handler of this frame, then the caller's
// promise, then the effect for a top-level frame. It handles one frame only; a rejected promise
// carries the exception on to whoever waits for it.
tl::expected<CoreSetInterpreter::Outcome, BubbleExceptionError>
CoreSetInterpreter::bubble_exception(vm_runtime_core::RuntimeState& state,
                                     vm_runtime_core::Frame& frame) const {
  if (!frame.exception) return Outcome{Continue{}};
  vm_value::Exception exception = std::move(*frame.exception);
  // Moving from an optional leaves it engaged, so without the reset the frame would still appear
  // to have a pending exception.
  frame.exception.reset();
  if (auto handler = frame.exception_handler_blocks.take_matching(exception.type_id)) {
    // A handler without a register still takes the exception, whose value is then dropped.
    if (handler->exception_dst) {
      RegisterId dst = *handler->exception_dst;
      if (!frame.regs.contains(dst)) {
        return tl::unexpected(
            BubbleExceptionError{vm_interpreter_utils::out_of_range(frame.regs, dst)});
      }
      (void)frame.regs.set(dst, PromiseValue(ReadyValue::from_exception(std::move(exception))));
    }
    frame.state = handler->handler_state;
    return Outcome{Continue{}};
  }
  if (const auto* call = std::get_if<vm_runtime_core::FnCall>(&frame.kind)) {
    PromiseStateId ret = call->ret;
    // The details may still be pending here; only the top-level path below needs them ready.
    auto r = state.reject_promise(ret, std::move(exception));
    if (!r) return tl::unexpected(BubbleExceptionError{settle_error(r.error(), ret)});
    state.release_frame();
    return Outcome{FrameReleased{}};
  }
  auto* details = (exception.details.is_ready() ? &exception.details.ready() : nullptr);
  if (!details) {
    return tl::unexpected(BubbleExceptionError{
        TopLevelUnresolved{UnresolvedPromiseError{exception.details.pending_id()}}});
  }
  // Runs after the last check, so the error return above leaves the frame count untouched.
  state.release_frame();
  return Outcome{vm_interpreter::Emit<Effect>{UnhandledException{
      vm_runtime_core::ReadyException{std::move(exception.type_id), std::move(*details)}}}};
}

}  // namespace trelvon::vm_interpreter_coreset
