// Retry and timeout wrapper functions: for every action call that carries policies the
// compiler generates a function that performs the call with its retries, back-off sleeps and
// timeout using ordinary instructions. Every register of a wrapper is a fresh one, so its
// numbering is fixed; the call site calls the wrapper like a workflow function.
#include <algorithm>
#include <limits>

#include "lowering.hpp"

namespace trelvon::vm_compiler_for_ast_old::lowering {

namespace {

// Durations are unsigned in the syntax tree but become signed 64-bit constants here. This is the
// largest one that survives the cast in int_const; 2^63 would turn negative.
constexpr std::uint64_t max_seconds =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A retry policy reduced to what code generation needs. backoff_seconds is read only when
// has_backoff is set.
struct RetryPlan {
  bool has_backoff = false;
  std::uint64_t backoff_seconds = 0;
  std::vector<std::string> exception_types;  // empty: any exception
  std::uint32_t max_retries = 0;

  static RetryPlan digest(const va::RetryPolicy& p) {
    RetryPlan plan;
    // An explicit back-off of 0 counts as none, so no sleep and no back-off registers are
    // generated for it.
    plan.has_backoff = p.backoff && p.backoff->seconds != 0;
    plan.backoff_seconds = p.backoff ? p.backoff->seconds : 0;
    // Only a lone "Exception" turns into the empty catch-all list. {"Exception", "ValueError"}
    // keeps both names and matches by name.
    if (!(p.exception_types.size() == 1 && p.exception_types[0] == "Exception")) {
      plan.exception_types = p.exception_types;
    }
    plan.max_retries = p.max_retries;
    return plan;
  }

  // True only when "ActionTimeout" is listed by name. A catch-all plan has an empty list and gives
  // false, so retry(2) beside timeout(4) raises the first timeout without another attempt.
  bool retries_timeouts() const {
    return std::find(exception_types.begin(), exception_types.end(), "ActionTimeout") !=
           exception_types.end();
  }
};

// Does not check the range: callers must have compared a duration with max_seconds first. Retry
// limits are 32-bit and always fit.
ConstValue int_const(std::uint64_t n) {
  return const_int(static_cast<std::int64_t>(n));
}

// Ends the current state with a raise and leaves none current, so the caller has to enter another
// state before it emits again. Takes three registers from the frame, which count towards the
// wrapper's size.
void emit_action_timeout_raise(FunctionStates& states, LocalFrame& frame) {
  const RegisterId type_id = frame.fresh_register();
  const RegisterId details = frame.fresh_register();
  const RegisterId exception = frame.fresh_register();
  states.emit(ins::load_const(type_id, const_string("ActionTimeout")));
  states.emit(ins::load_const(details, const_none()));
  states.emit(ins::make_exception(exception, type_id, details));
  states.emit(ins::raise(exception));
  states.current_state.reset();
}

// Builds a single wrapper. Call just one of plain, timeout_only and retrying, and only once: each
// moves action_ref_ into the call instruction and finish() empties states_.
class WrapperBuilder {
 public:
  WrapperBuilder(const std::string& action_name, ActionRef action_ref, std::uint64_t n)
      : action_name_(action_name), action_ref_(std::move(action_ref)), n_(n) {
    // The arguments take the first registers, r0 to r(n-1), before any working register, because
    // the call site passes them by position.
    for (std::uint64_t i = 0; i < n_; ++i) args_.push_back(frame_.fresh_register());
  }

  // Used when the policies leave nothing to do, as with a single timeout of 0. Needs two registers
  // besides the arguments.
  Function plain() {
    const RegisterId promise = frame_.fresh_register();
    const RegisterId result = frame_.fresh_register();
    const StateId s1 = states_.reserve_state();
    const StateId s2 = states_.reserve_state();
    states_.emit(ins::action_call(promise, std::move(action_ref_), args_, s1));
    enter(s1);
    states_.emit(ins::await(result, promise, s2));
    enter(s2);
    states_.emit(ins::ret(result));
    return finish();
  }

  // Starts the action, then a timer, and lets select continue in the state of whichever finishes.
  // Takes five registers plus three for the raise, so eight without arguments.
  Function timeout_only(std::uint64_t t) {
    const RegisterId promise = frame_.fresh_register();
    const RegisterId seconds = frame_.fresh_register();
    const RegisterId timer = frame_.fresh_register();
    const RegisterId value = frame_.fresh_register();
    const RegisterId timer_value = frame_.fresh_register();
    const StateId s1 = states_.reserve_state();
    const StateId s2 = states_.reserve_state();
    const StateId s3 = states_.reserve_state();
    const StateId s4 = states_.reserve_state();
    states_.emit(ins::action_call(promise, std::move(action_ref_), args_, s1));
    enter(s1);
    states_.emit(ins::load_const(seconds, int_const(t)));
    states_.emit(ins::sleep(timer, seconds, s2, true));
    enter(s2);
    states_.emit(
        ins::select({SelectArmSpec{promise, value, s3}, SelectArmSpec{timer, timer_value, s4}}));
    enter(s3);
    states_.emit(ins::ret(value));
    enter(s4);
    emit_action_timeout_raise(states_, frame_);
    return finish();
  }

  // One attempt counter serves all plans. With max_retries 2 the action runs at most three times:
  // failures at attempts 0 and 1 go back to the loop, the one at 2 is raised. Since the counter is
  // shared, a retry under one plan also uses up the allowance of the others.
  Result<Function> retrying(const std::vector<RetryPlan>& plans, std::optional<std::uint64_t> t) {
    const std::size_t k = plans.size();
    const RegisterId attempts = frame_.fresh_register();
    const RegisterId one = frame_.fresh_register();
    const RegisterId caught = frame_.fresh_register();
    const RegisterId promise = frame_.fresh_register();
    std::optional<RegisterId> seconds, timer;
    if (t) {
      seconds = frame_.fresh_register();
      timer = frame_.fresh_register();
    }
    const RegisterId value = frame_.fresh_register();
    std::optional<RegisterId> timer_value;
    if (t) timer_value = frame_.fresh_register();
    const RegisterId limit = frame_.fresh_register();
    const RegisterId below = frame_.fresh_register();

    // Reservation order fixes the state numbers. The entry is s0 and the loop s1; three plans then
    // give handlers s2 to s4, continuations s5 to s7, and s8 and s9 for s1 and s2.
    const StateId loop = states_.reserve_state();
    std::vector<StateId> handler_states, continuations;
    for (std::size_t i = 0; i < k; ++i) handler_states.push_back(states_.reserve_state());
    for (std::size_t i = 0; i < k; ++i) continuations.push_back(states_.reserve_state());
    const StateId s1 = states_.reserve_state();
    const StateId s2 = states_.reserve_state();

    states_.emit(ins::load_const(attempts, int_const(0)));
    states_.emit(ins::load_const(one, int_const(1)));
    states_.emit(ins::jump(loop));

    enter(loop);
    std::vector<ExceptionHandler> handlers;
    for (std::size_t i = 0; i < k; ++i) {
      handlers.push_back(ins::handler(handler_states[i], plans[i].exception_types, caught));
    }
    // Runs again on each pass through the loop, so a path that jumps back without having raised
    // must pop the handlers first.
    states_.emit(ins::push_exception_handlers(std::move(handlers)));
    states_.emit(ins::action_call(promise, std::move(action_ref_), args_, s1));

    if (!t) {
      enter(s1);
      states_.emit(ins::await(value, promise, s2));
    } else {
      const StateId race = states_.reserve_state();
      const StateId timed_out = states_.reserve_state();
      enter(s1);
      states_.emit(ins::load_const(*seconds, int_const(*t)));
      states_.emit(ins::sleep(*timer, *seconds, race, true));
      enter(race);
      states_.emit(ins::select(
          {SelectArmSpec{promise, value, s2}, SelectArmSpec{*timer, *timer_value, timed_out}}));
      enter(timed_out);
      // Has to come before the raise below, or this wrapper's own catch-all handler could catch
      // the ActionTimeout. It also keeps handlers from piling up when the timeout is retried.
      states_.emit(ins::pop_exception_handlers(1));
      // The plans arrive sorted by falling max_retries, so the first one naming ActionTimeout is
      // also the one with the highest limit.
      const auto j = std::find_if(plans.begin(), plans.end(),
                                  [](const RetryPlan& p) { return p.retries_timeouts(); });
      if (j != plans.end()) {
        const std::size_t index = static_cast<std::size_t>(j - plans.begin());
        states_.emit(ins::load_const(limit, int_const(j->max_retries)));
        states_.emit(ins::binary(BinaryOpKind::Lt, below, attempts, limit));
        // Shares the continuation of that plan's handler, so a timeout is counted and backed off
        // like an exception. When the limit is reached, control falls through to the raise.
        states_.emit(ins::jump_if(continuations[index], below));
      }
      emit_action_timeout_raise(states_, frame_);
    }
    enter(s2);
    // The count is 1 for any number of plans, since a single instruction pushed the whole list.
    states_.emit(ins::pop_exception_handlers(1));
    states_.emit(ins::ret(value));

    // Allocated by the first plan that sleeps and reused by the rest, so back-off costs three
    // registers however many plans have it.
    std::optional<RegisterId> backoff_seconds, backoff_timer, backoff_value;
    for (std::size_t i = 0; i < k; ++i) {
      const RetryPlan& plan = plans[i];
      enter(handler_states[i]);
      states_.emit(ins::load_const(limit, int_const(plan.max_retries)));
      states_.emit(ins::binary(BinaryOpKind::Lt, below, attempts, limit));
      states_.emit(ins::jump_if(continuations[i], below));
      states_.emit(ins::raise(caught));

      enter(continuations[i]);
      states_.emit(ins::binary(BinaryOpKind::Add, attempts, attempts, one));
      if (!plan.has_backoff) {
        states_.emit(ins::jump(loop));
        continue;
      }
      // Plans are checked in sorted order, so the error names the first out-of-range back-off in
      // that order, not in source order.
      if (plan.backoff_seconds > max_seconds) {
        return fail(error::BackoffOutOfRange{plan.backoff_seconds, action_name_});
      }
      if (!backoff_seconds) {
        backoff_seconds = frame_.fresh_register();
        backoff_timer = frame_.fresh_register();
        backoff_value = frame_.fresh_register();
      }
      const StateId u = states_.reserve_state();
      const StateId v = states_.reserve_state();
      states_.emit(ins::load_const(*backoff_seconds, int_const(plan.backoff_seconds)));
      states_.emit(ins::sleep(*backoff_timer, *backoff_seconds, u, false));
      enter(u);
      states_.emit(ins::await(*backoff_value, *backoff_timer, v));
      enter(v);
      states_.emit(ins::jump(loop));
    }
    return finish();
  }

 private:
  // Later emits append to s; states may be filled in a different order from the one they were
  // reserved in.
  void enter(StateId s) { states_.current_state = s; }

  Function finish() {
    const std::uint64_t num_regs = frame_.next_register();
    return make_function(std::move(states_).take(), num_regs);
  }

  // Held by reference for the error text, so the string must outlive the builder.
  const std::string& action_name_;
  ActionRef action_ref_;
  std::uint64_t n_;
  LocalFrame frame_;
  FunctionStates states_;
  std::vector<RegisterId> args_;
};

}  // namespace

// Appends one new function per call, with no sharing between call sites whose policies are
// identical. On failure nothing is pushed to extras.
Result<FunctionId> create_wrapper(ExtraFunctions& extras, const std::string& action_name,
                                  ActionRef action_ref, std::uint64_t arg_count,
                                  const std::vector<va::PolicyBracket>& policies) {
  std::optional<std::uint64_t> timeout;
  std::vector<RetryPlan> plans;
  for (const auto& p : policies) {
    if (const auto* t = std::get_if<va::TimeoutPolicy>(&p.kind)) {
      const std::uint64_t s = t->timeout.seconds;
      // A timeout of 0 means no limit and is skipped; of the others the smallest wins.
      if (s != 0 && (!timeout || s < *timeout)) timeout = s;
    } else {
      plans.push_back(RetryPlan::digest(std::get<va::RetryPolicy>(p.kind)));
    }
  }
  // Highest limit first, ties in source order: limits 1 (A), 5 (B), 5 (C) become B, C, A. The
  // timeout path in retrying relies on this order.
  std::stable_sort(plans.begin(), plans.end(), [](const RetryPlan& a, const RetryPlan& b) {
    return a.max_retries > b.max_retries;
  });
  // Checked after the minimum is taken, so an oversized timeout beside one of 5 seconds is no
  // error.
  if (timeout && *timeout > max_seconds) {
    return fail(error::TimeoutOutOfRange{*timeout, action_name});
  }

  WrapperBuilder builder(action_name, std::move(action_ref), arg_count);
  Function function;
  if (plans.empty()) {
    function = timeout ? builder.timeout_only(*timeout) : builder.plain();
  } else {
    TRELVON_TRY(f, builder.retrying(plans, timeout));
    function = std::move(f);
  }
  return extras.push(std::move(function));
}

}  // namespace trelvon::vm_compiler_for_ast_old::lowering
