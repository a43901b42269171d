#include <trelvon/vm_runtime/runtime.hpp>

#include <trelvon/log/log.hpp>
#include <trelvon/vm_interpreter_pureset/value_ops.hpp>
#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <fmt/format.h>

namespace trelvon::vm_runtime {

namespace {

using vm_interpreter::Continue;
using vm_interpreter::Emit;
using vm_interpreter::FrameReleased;
using vm_runtime_core::Frame;
using vm_runtime_core::PromiseValue;
using vm_value::ReadyValue;
using Effect = Runtime::Effect;
using RunOutcome = Runtime::RunOutcome;

constexpr std::string_view step_target = "trelvon_vm_runtime::step";

// Ended frames of a run kept for the next one, with the room of their register files.
constexpr std::size_t kept_frames = 64;

// Stop checks of a run without a control of its own, for the bounds.
constexpr std::uint64_t default_check_interval = 4096;
// A running VM comes to its stop check (the step, copy and state bounds, cancellation) at the
// latest once its instructions have built or copied this many bytes, whatever their step count.
constexpr std::uint64_t copied_check_bytes = 1 << 20;
// A running VM measures its state at most this often.
constexpr auto state_measure_interval = std::chrono::milliseconds(50);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::string frame_kind_debug(const vm_runtime_core::FrameKind& kind) {
  if (auto* c = std::get_if<vm_runtime_core::FnCall>(&kind)) {
    return fmt::format("FnCall {{ ret: PromiseStateId({}) }}", c->ret.value);
  }
  return "TopLevel";
}

std::string regs_debug(const vm_runtime_core::Registers& regs) {
  std::string out = "[";
  for (std::size_t i = 0; i < regs.size(); ++i) {
    if (i) out += ", ";
    const auto& slot = regs.slots()[i];
    if (slot) {
      out += "Some(";
      slot->append_debug(out);
      out += ")";
    } else {
      out += "None";
    }
  }
  return out + "]";
}

void trace_instruction(const Frame& frame, const vm_instructions_fullset::FullSet& instruction) {
  log::emit(log::Level::trace, step_target, "step instruction execution",
            {{"regs", regs_debug(frame.regs)},
             {"frame_kind", frame_kind_debug(frame.kind)},
             {"instruction", instruction.debug()}});
}

// For Jump, and for JumpIf whose condition register holds a ready value: applies the jump to
// the frame and returns its (possibly unchanged) state. Null for every other instruction and
// for a JumpIf whose condition is out of range, empty or pending, which the interpreter reports.
const vm_bytecode_core::StateId* jump_target(Frame& frame,
                                             const vm_instructions_fullset::FullSet& instruction) {
  const auto* core = std::get_if<vm_instructions_coreset::CoreSet>(&instruction.instruction);
  if (!core) return nullptr;
  if (const auto* j = std::get_if<vm_instructions_coreset::Jump>(&core->instruction)) {
    frame.state = j->target_state;
    return &frame.state;
  }
  if (const auto* j = std::get_if<vm_instructions_coreset::JumpIf>(&core->instruction)) {
    const auto* slot = frame.regs.get(j->cond);
    if (!slot || !*slot || !(*slot)->is_ready()) return nullptr;
    const auto& cond = (*slot)->ready();
    if (cond.is_bool() ? cond.as_bool() : vm_interpreter_pureset::value::truthy(cond)) {
      frame.state = j->target_state;
    }
    return &frame.state;
  }
  return nullptr;
}

// Exchanges two frames member by member.
void swap_frames(Frame& a, Frame& b) {
  std::swap(a.func, b.func);
  std::swap(a.state, b.state);
  a.regs.slots().swap(b.regs.slots());
  swap(a.exception, b.exception);
  a.exception_handler_blocks.blocks().swap(b.exception_handler_blocks.blocks());
  std::swap(a.kind, b.kind);
}

// The Await that follows `call` (at `i`) at once and waits for its promise; null otherwise.
const vm_instructions_coreset::Await* awaited_at_once(
    const vm_instructions_coreset::Call& call,
    const std::vector<vm_instructions_fullset::FullSet>& instructions, std::size_t i) {
  if (i + 1 >= instructions.size()) return nullptr;
  const auto* core =
      std::get_if<vm_instructions_coreset::CoreSet>(&instructions[i + 1].instruction);
  if (!core) return nullptr;
  const auto* await = std::get_if<vm_instructions_coreset::Await>(&core->instruction);
  return await && await->src == call.dst ? await : nullptr;
}

vm_value::Exception overflow(std::string_view message) {
  return vm_value::Exception{"OverflowError",
                             PromiseValue(ReadyValue::from_string(std::string(message)))};
}

}  // namespace

std::string FunctionNotFoundError::message() const {
  return fmt::format("function f{} is not found in the functions table", function_id.value);
}

std::string ArgumentTooDeepError::message() const {
  return fmt::format("argument {} is nested deeper than {} levels", arg_pos,
                     vm_runtime_core::max_value_depth);
}

std::string message(const EntrypointError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

std::string debug(const StepError& error) {
  if (auto* e = std::get_if<Execution>(&error)) {
    return "Execution(" + vm_interpreter_fullset::debug(e->error) + ")";
  }
  if (std::holds_alternative<InvalidState>(error)) return "InvalidState";
  if (std::holds_alternative<EffectCounterExhausted>(error)) return "EffectCounterExhausted";
  return "NoInstructions";
}

tl::expected<Runtime, EntrypointError> Runtime::with_custom_entrypoint(
    std::shared_ptr<const Executable> executable, vm_runtime_callspec::CallSpec call) {
  if (call.function_id.value >= executable->functions.size()) {
    return tl::unexpected(EntrypointError{FunctionNotFoundError{call.function_id}});
  }
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (vm_runtime_core::exceeds_max_depth(call.args[i])) {
      return tl::unexpected(EntrypointError{ArgumentTooDeepError{i}});
    }
  }
  const auto& function = executable->functions[call.function_id.value];
  auto regs = vm_runtime_core::Registers::new_for_fn_call(function.num_regs, std::move(call.args));
  if (!regs) return tl::unexpected(EntrypointError{regs.error()});
  RuntimeState state;
  state.ready.push_back(Frame{call.function_id,
                              vm_bytecode_core::StateId{0},
                              std::move(*regs),
                              std::nullopt,
                              {},
                              vm_runtime_core::TopLevel{}});
  return Runtime(std::move(state), std::move(executable));
}

tl::expected<RunOutcome, StepError> Runtime::run() {
  return run_loop(nullptr);
}

tl::expected<RunOutcome, StepError> Runtime::run(const RunControl& control) {
  return run_loop(&control);
}

void Runtime::park_callers() {
  for (std::size_t k = 0; k < depth_; ++k) {
    // Its promise is Waiting, with no other waiter.
    auto& waiters =
        std::get<vm_runtime_core::Waiting>(*state_.promise_states.get_mut(active_[k].awaits))
            .waiters;
    if (waiters.capacity() == 0) waiters = state_.spare_storage.take_waiters();
    waiters.emplace_back(std::in_place_type<vm_runtime_core::AwaitWaiter>,
                         std::move(active_[k].frame),
                         vm_runtime_core::ResumeWithValue{active_[k].dst});
  }
  depth_ = 0;
}

tl::expected<RunOutcome, StepError> Runtime::run_loop(const RunControl* control) {
  using Outcome = vm_interpreter_fullset::FullSetInterpreter::Outcome;
  const Executable& exe = *executable_;
  const auto& interp = interpreter_;

  // Instructions executed in this call, and when the next stop check is due. Stop checks come
  // every `interval` instructions (the control's, or a default one for the bounds' own checks),
  // at the instruction budget, just past the step bound, and once 1 MiB was built or copied since
  // the last check or the copy bound was passed (`check_bytes_`). The instruction budget counts
  // one more instruction per 16 bytes built or copied (`copy_work_`), so that it comes about as
  // often in time whatever the instructions copy. (The counts the checks alone read live in the
  // runtime, which keeps the step loop's own variables few.)
  std::uint64_t executed = 0;
  copy_work_ = 0;
  const std::uint64_t interval = !control
                                     ? default_check_interval
                                     : (control->check_interval == 0 ? 1 : control->check_interval);
  const std::uint64_t max_steps = limits_.max_steps_between_effects;
  const std::uint64_t max_copied = limits_.max_copied_bytes_between_effects;
  // The run breaks the step bound once it has executed more instructions than this.
  const std::uint64_t steps_left =
      steps_since_effect_ >= max_steps ? 0 : max_steps - steps_since_effect_;
  std::uint64_t next_check = 0;
  const auto schedule = [&] {
    next_check = saturating_add(executed, interval);
    if (control && control->max_instructions != 0) {
      next_check = std::min(next_check, control->max_instructions > copy_work_
                                            ? control->max_instructions - copy_work_
                                            : 0);
    }
    next_check = std::min(next_check, saturating_add(steps_left, 1));
    check_bytes_ =
        copied_since_effect_ >= max_copied
            ? 1
            : std::min(copied_check_bytes, saturating_add(max_copied - copied_since_effect_, 1));
  };
  schedule();

  // Whether the per-instruction trace event is enabled, asked once per call of `run`.
  const bool trace = log::enabled(log::Level::trace, step_target);

  // Whether this call emitted an effect, which starts the step count afresh.
  bool effect_out = false;
  auto emit = [this, &effect_out](Effect&& effect) -> tl::expected<RunOutcome, StepError> {
    // The counter is the number the next effect receives; at its maximum it cannot grow, and
    // wrapping to 0 would give a number that was already used.
    if (state_.effect_counter == UINT64_MAX) {
      return tl::unexpected(StepError{EffectCounterExhausted{}});
    }
    auto number = vm_runtime_effect::EffectNumber{state_.effect_counter};
    state_.effect_counter += 1;
    effect_out = true;
    return RunOutcome{Emitted{std::move(effect), number}};
  };
  auto emitted = [&emit](Outcome& o) -> tl::expected<RunOutcome, StepError> {
    return emit(std::move(std::get<Emit<Effect>>(o).effect));
  };

  // The frame being stepped.
  Frame frame;

  // However the run ends, callers held in `active_` are parked in the state. Ended frames keep
  // the room of their register files for the next run, up to a few.
  // The instructions and copies of this call count toward their bounds unless it emitted an
  // effect.
  struct Leave {
    Runtime& rt;
    const std::uint64_t& executed;
    const bool& effect_out;
    ~Leave() {
      rt.park_callers();
      if (rt.active_.size() > kept_frames) rt.active_.resize(kept_frames);
      // What the instructions built since the last check.
      const std::uint64_t bytes = rt.interpreter_.take_built();
      rt.grow(bytes);
      if (effect_out) {
        rt.steps_since_effect_ = 0;
        rt.copied_since_effect_ = 0;
        return;
      }
      rt.steps_since_effect_ = saturating_add(rt.steps_since_effect_, executed);
      rt.copied_since_effect_ = saturating_add(rt.copied_since_effect_, bytes);
    }
  } leave{*this, executed, effect_out};

  // Makes the state whole before an instruction or a bubbling that may look at it.
  const auto park = [this] {
    if (depth_ > 0) park_callers();
  };

  // Ends the run at a bound: every ready frame is dropped, and the outcome is the bound's
  // exception, unhandled.
  const auto end_at_bound = [&](const vm_runtime_core::BoundError& bound) {
    park();
    while (!state_.ready.empty()) state_.ready.pop_front();
    log::emit(log::Level::info, step_target, "workflow run ended at a bound",
              {{"bound", std::string(vm_runtime_core::setting_name(bound.bound))},
               {"value", bound.value},
               {"limit", bound.limit}});
    vm_runtime_core::ReadyException exception{std::string(vm_runtime_core::bound_exception_type),
                                              ReadyValue::from_string(bound.message())};
    return emit(Effect{vm_interpreter_coreset::Effect{
        vm_interpreter_coreset::UnhandledException{std::move(exception)}}});
  };

  // Settlements, builds and copies may have grown the state since it was last measured: measured
  // again once they may have taken it over its bound, or have added as much as it held, so that
  // the walks cost a bounded share of the run.
  if (grown_bytes_ > state_room() || release_due()) {
    if (auto bound = state_bound()) return end_at_bound(*bound);
  }

  for (;;) {
    if (state_.ready.empty()) return RunOutcome{Idle{}};
    frame = std::move(state_.ready.front());
    state_.ready.pop_front();

  enter_state:
    // Start the frame's state: a pending exception is bubbled, and a handler that takes it moves
    // the frame to the handler's state, which is entered in turn. Without a pending exception
    // the interpreter would answer Continue with the frame unchanged, so it is not called.
    while (frame.exception) {
      park();
      auto before = frame.state;
      auto r = interp.enter_state(exe, state_, frame);
      if (!r) return tl::unexpected(StepError{Execution{std::move(r.error())}});
      if (r->index() == 1) goto next_frame;
      if (r->index() == 2) return emitted(*r);
      if (frame.state == before) break;
    }

    if (executed >= next_check || interp.built() >= check_bytes_) {
      // What the instructions built since the last check.
      const std::uint64_t bytes = interp.take_built();
      grow(bytes);
      copied_since_effect_ = saturating_add(copied_since_effect_, bytes);
      copy_work_ = saturating_add(copy_work_, bytes / 16);
      if (executed > steps_left) {
        return end_at_bound(
            vm_runtime_core::BoundError{vm_runtime_core::Bound::Steps,
                                        saturating_add(steps_since_effect_, executed), max_steps});
      }
      if (copied_since_effect_ > max_copied) {
        return end_at_bound(vm_runtime_core::BoundError{vm_runtime_core::Bound::CopiedBytes,
                                                        copied_since_effect_, max_copied});
      }
      // Measured again when the values built since may have taken the state over its bound or
      // a release is due, and otherwise from time to time, for what settlements and frames add.
      if (grown_bytes_ > state_room() || release_due() ||
          std::chrono::steady_clock::now() - last_measure_ >= measure_gap_) {
        // The frame in hand is measured with the others.
        park();
        state_.ready.push_front(std::move(frame));
        auto bound = state_bound();
        frame = std::move(state_.ready.front());
        state_.ready.pop_front();
        if (bound) return end_at_bound(*bound);
      }
      bool stop = control && control->max_instructions != 0 &&
                  saturating_add(executed, copy_work_) >= control->max_instructions;
      if (!stop && control && control->should_stop) stop = control->should_stop();
      if (stop) {
        // The frame has not started this state's instructions yet; entering it again later is
        // the same as entering it now.
        park();
        state_.ready.push_front(std::move(frame));
        return RunOutcome{Interrupted{}};
      }
      schedule();
    }

    {
      if (frame.func.value >= exe.functions.size()) {
        return tl::unexpected(StepError{InvalidState{}});
      }
      const auto& function = exe.functions[frame.func.value];
      if (frame.state.value >= function.states.size()) {
        return tl::unexpected(StepError{InvalidState{}});
      }
      const auto& instructions = function.states[frame.state.value].instructions;
      if (instructions.empty()) return tl::unexpected(StepError{NoInstructions{}});

      const auto state_id = frame.state;
      for (std::size_t i = 0;;) {
        const vm_instructions_fullset::FullSet& instruction = instructions[i];
        if (trace) trace_instruction(frame, instruction);
        ++executed;

        // Whether the instruction's outcome still needs the after-execute step, which bubbles
        // an exception it raised at once.
        bool after = true;
        if (const auto* pure =
                std::get_if<vm_instructions_pureset::PureSet>(&instruction.instruction)) {
          // Value instructions never release the frame or change its state; only a raised
          // exception needs the after-execute step.
          auto r = interp.execute_pure(frame, *pure);
          if (!r) return tl::unexpected(StepError{Execution{std::move(r.error())}});
          after = frame.exception.has_value();
        } else if (const auto* jump = jump_target(frame, instruction)) {
          // Jump, and JumpIf on a ready condition, decided here exactly as the core-set
          // interpreter decides them (a JumpIf that falls through changes nothing).
          if (*jump != state_id) goto enter_state;
          after = frame.exception.has_value();
        } else if (const auto* core =
                       std::get_if<vm_instructions_coreset::CoreSet>(&instruction.instruction)) {
          if (const auto* call = std::get_if<vm_instructions_coreset::Call>(&core->instruction)) {
            if (const auto* await = awaited_at_once(*call, instructions, i);
                await && state_.ready.empty() && frame.regs.contains(await->dst)) {
              // The callee would be the next frame to run, and the caller would wait in the
              // callee's promise only. The caller stays where it is, in the state the await
              // leaves it in, and the callee runs above it, in a frame that an earlier call
              // left there when one did.
              if (depth_ == active_.size()) active_.emplace_back();
              Active& below = active_[depth_];
              auto& slots = below.frame.regs.slots();
              slots.clear();
              auto ret = interp.start_call(exe, state_, frame, *call, slots);
              if (!ret) return tl::unexpected(StepError{Execution{std::move(ret.error())}});
              if (*ret) {
                const auto& next = instructions[i + 1];
                if (trace) trace_instruction(frame, next);
                ++executed;
                frame.state = await->resume;
                below.dst = await->dst;
                below.awaits = **ret;
                ++depth_;
                // The caller goes below; the callee takes the frame, with the register file
                // just filled.
                swap_frames(frame, below.frame);
                frame.func = call->function_id;
                frame.state = vm_bytecode_core::StateId{0};
                frame.exception.reset();
                frame.exception_handler_blocks.blocks().clear();
                frame.kind = vm_runtime_core::FnCall{**ret};
                goto enter_state;
              }
              // The call did not start: it raised in the calling frame.
              after = frame.exception.has_value();
              goto after_execute;
            }
          } else if (depth_ > 0) {
            if (const auto* ret =
                    std::get_if<vm_instructions_coreset::Return>(&core->instruction)) {
              if (return_to_caller(frame, *ret)) goto enter_state;
            }
          }
          park();
          // Core instructions answer in the core set's own outcome, so that only an emitted
          // effect is re-wrapped.
          auto r = interp.execute_core(exe, state_, frame, *core);
          if (!r) return tl::unexpected(StepError{Execution{std::move(r.error())}});
          if (r->index() == 1) goto next_frame;
          if (r->index() == 2) {
            using CoreEmit = Emit<vm_interpreter_coreset::Effect>;
            return emit(Effect{std::move(std::get<CoreEmit>(*r).effect)});
          }
          if (frame.state != state_id) goto enter_state;
          // Without a pending exception the after-execute step would answer Continue.
          after = frame.exception.has_value();
        } else {
          park();
          auto r = interp.execute(exe, state_, frame, instruction);
          if (!r) return tl::unexpected(StepError{Execution{std::move(r.error())}});
          if (r->index() == 1) goto next_frame;
          if (r->index() == 2) return emitted(*r);
          if (frame.state != state_id) goto enter_state;
        }
      after_execute:
        if (after) {
          park();
          auto a = interp.after_execute(exe, state_, frame);
          if (!a) return tl::unexpected(StepError{Execution{std::move(a.error())}});
          if (a->index() == 1) goto next_frame;
          if (a->index() == 2) return emitted(*a);
          if (frame.state != state_id) goto enter_state;
        }
        if (++i == instructions.size()) return tl::unexpected(StepError{NoInstructions{}});
      }
    }
  next_frame:
    // A frame that ended leaves its register file for the next call; one that was parked or
    // queued again was moved away and leaves nothing.
    state_.spare_storage.give_slots(std::move(frame.regs.slots()));
  }
}

void Runtime::clear_dead_registers() {
  if (!liveness_) return;
  const auto clear = [this](Frame& frame) {
    liveness_->clear_dead(frame.func.value, frame.state.value, frame.regs.slots());
  };
  for (auto& frame : state_.ready) clear(frame);
  for (std::uint64_t id : state_.promise_states.waiting_ids()) {
    auto* waiting =
        std::get_if<vm_runtime_core::Waiting>(state_.promise_states.get_mut(PromiseStateId{id}));
    if (!waiting) continue;
    for (auto& waiter : waiting->waiters) {
      if (auto* a = std::get_if<vm_runtime_core::AwaitWaiter>(&waiter)) {
        clear(a->continuation.prepared_resume_frame);
      }
    }
  }
  // A frame parked on a select stands at the select, not at the start of a state: left whole.
}

std::optional<vm_runtime_core::BoundError> Runtime::state_bound() {
  const auto started = std::chrono::steady_clock::now();
  clear_dead_registers();
  // Releasing changes what a snapshot stores, so it happens where the run alone decides it (the
  // growth since the last release), never on the clock; a state over its bound releases first
  // all the same.
  bool release = release_due();
  std::uint64_t size = release ? vm_runtime_core::release_unreachable(state_)
                               : vm_runtime_core::state_bytes(state_, limits_.max_state_bytes);
  if (!release && size > limits_.max_state_bytes) {
    size = vm_runtime_core::release_unreachable(state_);
    release = true;
  }
  if (release) released(size);
  last_measure_ = std::chrono::steady_clock::now();
  measured_bytes_ = size;
  grown_bytes_ = 0;
  // A large state is measured less often: the walks take at most a twentieth of the run.
  measure_gap_ = std::max<std::chrono::steady_clock::duration>(state_measure_interval,
                                                               20 * (last_measure_ - started));
  if (size <= limits_.max_state_bytes) return std::nullopt;
  return vm_runtime_core::BoundError{vm_runtime_core::Bound::StateBytes, size,
                                     limits_.max_state_bytes};
}

void Runtime::release_unreachable() {
  if (unreleased_bytes_ == 0 && state_.promise_states.next_id().value == released_next_id_) return;
  clear_dead_registers();
  const std::uint64_t size = vm_runtime_core::release_unreachable(state_);
  released(size);
  measured_bytes_ = size;
  grown_bytes_ = 0;
}

bool Runtime::return_to_caller(Frame& frame, const vm_instructions_coreset::Return& ret) {
  auto* src = frame.regs.get_mut(ret.src);
  if (!src || !*src || !state_.ready.empty()) return false;
  Active& caller = active_[depth_ - 1];
  auto* slot = state_.promise_states.get_mut(caller.awaits);
  if (!slot) return false;
  auto* waiting = std::get_if<vm_runtime_core::Waiting>(slot);
  if (!waiting || !waiting->waiters.empty()) return false;
  // As the return settles the promise and wakes its one waiter: the value is stored in the
  // promise and a copy (sharing what it holds) goes to the caller's register, which the caller
  // had when it called.
  PromiseValue& stored =
      std::get<vm_runtime_core::Resolved>(slot->emplace<vm_runtime_core::Settled>().settled).value;
  stored = std::move(**src);
  state_.release_frame();
  // The ended frame goes below, keeping the room of its register file for the next call made
  // from here; the caller takes the frame.
  frame.regs.slots().clear();
  swap_frames(frame, caller.frame);
  --depth_;
  *frame.regs.get_mut(caller.dst) = stored;
  return true;
}

tl::expected<void, vm_runtime_core::SettlePromiseError<ReadyValue>> Runtime::resolve_promise(
    PromiseStateId id, ReadyValue value) {
  using Error = vm_runtime_core::SettlePromiseError<ReadyValue>;
  const auto* promise = state_.promise_states.get(id);
  if (!promise) return tl::unexpected(Error{vm_runtime_core::PromiseStateNotFoundError{id}});
  if (!std::holds_alternative<vm_runtime_core::Waiting>(*promise)) {
    return tl::unexpected(Error{vm_runtime_core::AlreadySettled<ReadyValue>{std::move(value)}});
  }
  steps_since_effect_ = 0;
  copied_since_effect_ = 0;
  // One walk measures the value, finds its depth and what is over the value bounds.
  vm_runtime_core::ValueMeasure measure;
  vm_runtime_core::BoundError bound{};
  const bool oversized = vm_runtime_core::measure_value(value, limits_, measure, bound);
  grow(measure.bytes);
  if (oversized) {
    auto r = state_.reject_promise(
        id, vm_value::Exception{std::string(vm_runtime_core::bound_exception_type),
                                PromiseValue(ReadyValue::from_string(bound.message()))});
    if (!r) {
      return tl::unexpected(
          Error{std::get<vm_runtime_core::WaiterRegisterOutOfRangeError>(r.error())});
    }
    return {};
  }
  if (measure.depth > vm_runtime_core::max_value_depth) {
    auto r = state_.reject_promise(id, overflow("settled value is out of bounds"));
    if (!r) {
      return tl::unexpected(
          Error{std::get<vm_runtime_core::WaiterRegisterOutOfRangeError>(r.error())});
    }
    return {};
  }
  auto r = state_.resolve_promise(id, PromiseValue(std::move(value)));
  if (r) return {};
  if (auto* w = std::get_if<vm_runtime_core::WaiterRegisterOutOfRangeError>(&r.error())) {
    return tl::unexpected(Error{*w});
  }
  // Existence and state were checked above; nothing else can fail.
  return tl::unexpected(Error{vm_runtime_core::PromiseStateNotFoundError{id}});
}

tl::expected<void, vm_runtime_core::SettlePromiseError<vm_runtime_core::ReadyException>>
Runtime::reject_promise(PromiseStateId id, vm_runtime_core::ReadyException exception) {
  using Error = vm_runtime_core::SettlePromiseError<vm_runtime_core::ReadyException>;
  const auto* promise = state_.promise_states.get(id);
  if (!promise) return tl::unexpected(Error{vm_runtime_core::PromiseStateNotFoundError{id}});
  if (!std::holds_alternative<vm_runtime_core::Waiting>(*promise)) {
    return tl::unexpected(Error{
        vm_runtime_core::AlreadySettled<vm_runtime_core::ReadyException>{std::move(exception)}});
  }
  steps_since_effect_ = 0;
  copied_since_effect_ = 0;
  vm_runtime_core::ValueMeasure measure;
  vm_runtime_core::BoundError bound{};
  const bool oversized = vm_runtime_core::measure_value(exception.details, limits_, measure, bound);
  grow(measure.bytes);
  vm_value::Exception inner =
      oversized ? vm_value::Exception{std::string(vm_runtime_core::bound_exception_type),
                                      PromiseValue(ReadyValue::from_string(bound.message()))}
      : measure.depth + 1 > vm_runtime_core::max_value_depth
          ? overflow("settled exception is out of bounds")
          : vm_value::Exception{std::move(exception.type_id),
                                PromiseValue(std::move(exception.details))};
  auto r = state_.reject_promise(id, std::move(inner));
  if (r) return {};
  return tl::unexpected(Error{vm_runtime_core::PromiseStateNotFoundError{id}});
}

}  // namespace trelvon::vm_runtime
