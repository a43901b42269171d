// Small programs and recording collaborators for the driver's tests.
#pragma once

#include <trelvon/log/filter.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/vm_driver/driver.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace trelvon::vm_driver {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of Error and not in the testing namespace below. A failed assertion on an Error then shows its
// debug form.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << e.debug();
}
}  // namespace trelvon::vm_driver

namespace trelvon::vm_driver::testing {

namespace ins {
using vm_bytecode_core::FunctionId;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;
using vm_instructions_fullset::FullSet;

inline RegisterId r(std::uint64_t i) {
  return RegisterId{i};
}
inline StateId s(std::uint64_t i) {
  return StateId{i};
}
// Wraps twice, first in the CoreSet variant and then in FullSet, because a state holds FullSet
// values. T has to be one of CoreSet's alternatives, or the call does not compile.
template <typename T>
FullSet core(T c) {
  return FullSet{vm_instructions_coreset::CoreSet{std::move(c)}};
}
template <typename T>
FullSet pure(T p) {
  return FullSet{vm_instructions_pureset::PureSet{std::move(p)}};
}
template <typename T>
FullSet ext(T e) {
  return FullSet{vm_instructions_extcallset::ExtCallSet{std::move(e)}};
}
inline FullSet load_int(std::uint64_t dst, std::int64_t x) {
  return pure(vm_instructions_pureset::LoadConst{
      r(dst), vm_compiler_for_ast_old_const_value::ConstValue{x}});
}
// `resume` is the index of a state in the list given to program(), while `dst` and `src` are
// registers. They may be the same register, in which case the awaited value replaces what was
// awaited.
inline FullSet await_(std::uint64_t dst, std::uint64_t src, std::uint64_t resume) {
  return core(vm_instructions_coreset::Await{r(dst), r(src), s(resume)});
}
inline FullSet ret(std::uint64_t src) {
  return core(vm_instructions_coreset::Return{r(src)});
}
inline FullSet jump(std::uint64_t target) {
  return core(vm_instructions_coreset::Jump{s(target)});
}
// The call only starts the action: what it leaves in `dst` is what a later await_ takes as its
// `src`. Without a module the reference carries the bare name.
inline FullSet action(std::uint64_t dst, std::string name, std::vector<RegisterId> args,
                      std::uint64_t resume, std::optional<std::string> module = std::nullopt) {
  return ext(vm_instructions_extcallset::ActionCall{
      r(dst), action_core::ActionRef{std::move(name), std::move(module), {}}, std::move(args),
      s(resume)});
}
// `duration` is the number of a register, not a length of time, so the program has to put the
// length in that register beforehand, for instance with load_int.
inline FullSet sleep(std::uint64_t dst, std::uint64_t duration, std::uint64_t resume) {
  return ext(vm_instructions_extcallset::Sleep{r(dst), r(duration), s(resume)});
}
}  // namespace ins

// An executable of one function with `regs` registers and the given states.
inline std::shared_ptr<const vm_runtime::Executable> program(
    std::uint64_t regs, std::vector<std::vector<vm_instructions_fullset::FullSet>> states) {
  // `regs` is taken as given and not compared with the instructions, so it has to exceed the
  // highest register they name: two_actions uses r0 and r1 and passes 2.
  vm_instructions_fullset::Function fn{{}, regs};
  // The position of a list becomes its state number, so s(2) means the third list. The loop takes
  // references so that the move empties the caller's lists instead of copying them.
  for (auto& st : states) fn.states.push_back(vm_instructions_fullset::State{std::move(st)});
  return std::make_shared<const vm_runtime::Executable>(vm_runtime::Executable{{std::move(fn)}});
}

// Enters function 0, the one function that program() builds, with an empty argument list.
inline vm_runtime::Runtime start(std::shared_ptr<const vm_runtime::Executable> exe) {
  auto rt = vm_runtime::Runtime::with_custom_entrypoint(
      std::move(exe), vm_runtime_callspec::CallSpec{ins::FunctionId{0}, {}});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// The workflows of the tests.
namespace workflows {
using namespace ins;
// return 7
inline auto returns_at_once() {
  return program(1, {{load_int(0, 7), ret(0)}});
}
// x = await act(); return x
inline auto one_action() {
  // State 0 starts the action into r0 and goes on at state 1, which awaits r0 back into r0. State
  // 2 then returns the value, so one register is enough.
  return program(1, {{action(0, "act", {}, 1)}, {await_(0, 0, 2)}, {ret(0)}});
}
// a = act_a(); b = act_b(); await a; await b; return b
inline auto two_actions() {
  // Both actions are started before the first await, so two promises can be pending at once. They
  // need separate registers, since r0 must still hold the first when state 2 awaits it.
  return program(2, {{action(0, "a", {}, 1)},
                     {action(1, "b", {}, 2)},
                     {await_(0, 0, 3)},
                     {await_(1, 1, 4)},
                     {ret(1)}});
}
// x = await a(); y = await b(); return y
inline auto two_sequential_actions() {
  // Here "b" is not started until the await of "a" has resumed at state 2, so the two calls are
  // never pending together, unlike in two_actions.
  return program(2, {{action(0, "a", {}, 1)},
                     {await_(0, 0, 2)},
                     {action(1, "b", {}, 3)},
                     {await_(1, 1, 4)},
                     {ret(1)}});
}
// a() started and abandoned; return 5
inline auto abandons_a_call() {
  // r0 is never awaited, so the function returns 5 from r1 whether or not the call has settled.
  return program(2, {{action(0, "a", {}, 1)}, {load_int(1, 5), ret(1)}});
}
// while True: pass
inline auto spins() {
  // The two states jump to each other with no await, call or return, so the program itself offers
  // no point at which to stop or wait.
  return program(1, {{jump(1)}, {jump(0)}});
}
}  // namespace workflows

// One list of every call the collaborators and hooks see, in order.
class Journal {
 public:
  // The lock lets collaborators on different threads share one journal. The order of entries is
  // the order in which the calls got the mutex.
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can compare it while other threads go on adding.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class RecordingAck final : public PromiseSettlementAck {
 public:
  // The acknowledgement shares ownership of the journal, so it can still write after the test has
  // dropped its own pointer.
  RecordingAck(std::shared_ptr<Journal> journal, std::uint64_t id)
      : journal_(std::move(journal)), id_(id) {}
  void acknowledge() override { journal_->add("ack " + std::to_string(id_)); }

 private:
  std::shared_ptr<Journal> journal_;
  std::uint64_t id_;
};

// The same id goes into the settlement and its acknowledgement, so an "ack 3" in the journal
// belongs to the settlement of promise 3.
inline PromiseSettlement resolved(const std::shared_ptr<Journal>& journal, std::uint64_t id,
                                  std::int64_t value) {
  return PromiseSettlement{PromiseStateId{id}, ReadyValue::from_int(value),
                           std::make_unique<RecordingAck>(journal, id)};
}
// Like resolved(), but the outcome is the error side of the expected: an exception of the given
// type with none as its value.
inline PromiseSettlement rejected(const std::shared_ptr<Journal>& journal, std::uint64_t id,
                                  std::string type) {
  return PromiseSettlement{PromiseStateId{id},
                           tl::unexpected(ReadyException{std::move(type), ReadyValue::none()}),
                           std::make_unique<RecordingAck>(journal, id)};
}

// Journals each effect it handles, and the size of each batch it is given ("batch N").
class RecordingHandler final : public EffectHandler {
 public:
  using Script = std::function<tl::expected<EffectHandled, CauseError>(const EmittedEffect&)>;
  // With no script each effect is answered as handled. Batch entries are off by default, so
  // expected journals list them only where a test asks for them.
  RecordingHandler(std::shared_ptr<Journal> journal, Script script = {},
                   bool journal_batches = false)
      : journal_(std::move(journal)), script_(std::move(script)), batches_(journal_batches) {}
  std::vector<EffectResult> handle_effects(std::vector<EmittedEffect> effects) override {
    // The size has to be read before the next line moves the vector away. It also puts "batch 2"
    // ahead of whatever handling that batch adds.
    if (batches_) journal_->add("batch " + std::to_string(effects.size()));
    // The qualified name runs the base class's version; an unqualified call would enter this
    // override again without end.
    return EffectHandler::handle_effects(std::move(effects));
  }
  tl::expected<EffectHandled, CauseError> handle_effect(EmittedEffect effect) override {
    journal_->add("handle " + std::to_string(effect.number.value));
    // The effect is journaled before the script runs, so one that the script rejects is still
    // listed. The test is needed because calling an empty std::function throws.
    if (script_) return script_(effect);
    return EffectHandled{};
  }

 private:
  std::shared_ptr<Journal> journal_;
  Script script_;
  bool batches_;
};

// Answers each call with the next scripted answer; without one it waits for the token, or for
// the call's deadline (then answering no settlement). A call with a deadline is journaled with
// " (until)".
class ScriptedSettler final : public PromiseSettler {
 public:
  using Answer = std::function<tl::expected<std::vector<PromiseSettlement>, SettleWaitError>(
      const task_kit::CancellationToken&)>;
  ScriptedSettler(std::shared_ptr<Journal> journal, std::deque<Answer> answers)
      : journal_(std::move(journal)), answers_(std::move(answers)) {}
  // The entry is written before any waiting, so a test can see that the call was reached while it
  // still blocks. Waiting on promises 1 and 2 with a deadline gives "settlements for 1 2 (until)".
  tl::expected<std::vector<PromiseSettlement>, SettleWaitError> get_promise_settlements(
      std::span<const PromiseStateId> waiting, const task_kit::CancellationToken& token,
      task_kit::Deadline deadline) override {
    std::string entry = "settlements for";
    for (auto id : waiting) entry += " " + std::to_string(id.value);
    if (!deadline.is_never()) entry += " (until)";
    journal_->add(entry);
    if (answers_.empty()) {
      // A false result means the deadline passed first and gives an empty list, which is not an
      // error; a true one means cancellation. With a deadline of never, only the token ends the
      // wait.
      if (!token.wait(deadline)) return std::vector<PromiseSettlement>{};
      return tl::unexpected(SettleWaitError{SettlerCancelled{}});
    }
    // The answer is moved out before the pop destroys its slot, and popped before it runs, so it
    // serves one call even if it throws.
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer(token);
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::deque<Answer> answers_;
};

// Journals each attempt and keeps the bytes of those that succeed. The settings and results live
// in Shared, so a test holding the same pointer can arrange a failure beforehand and read the
// snapshots afterwards.
class RecordingPersister final : public SnapshotPersister {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> stored;
    // The default -1 matches no attempt, because the count starts at 0.
    int fail_at = -1;            // the attempt (0-based) that fails with "Store"
    std::string ends_run;        // what that failure says can never be stored, if anything
    bool out_of_memory = false;  // that attempt throws std::bad_alloc instead
    int attempts = 0;
    bool keeps = true;  // what `keeps_snapshots` answers
  };
  RecordingPersister(std::shared_ptr<Journal> journal, std::shared_ptr<Shared> shared)
      : journal_(std::move(journal)), shared_(std::move(shared)) {}
  bool keeps_snapshots() const override { return shared_->keeps; }
  tl::expected<void, CauseError> persist_snapshot(std::span<const std::uint8_t> bytes) override {
    journal_->add("persist");
    std::lock_guard lock(shared_->mutex);
    // The old count is compared and then raised, so a failed attempt counts too. With fail_at 1
    // the first snapshot is stored, the second fails and the third is stored again.
    if (shared_->attempts++ == shared_->fail_at) {
      if (shared_->out_of_memory) throw std::bad_alloc();
      return tl::unexpected(CauseError{"Store", shared_->ends_run});
    }
    // The span only views the caller's buffer, so the bytes are copied to outlast the call.
    shared_->stored.emplace_back(bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<Shared> shared_;
};

class RecordingHooks final : public Hooks {
 public:
  // Both callbacks are optional. Each runs inside its hook, after the hook's own entry, so
  // whatever it journals comes later in the list.
  explicit RecordingHooks(std::shared_ptr<Journal> journal, std::function<void()> on_start = {},
                          std::function<void(const Effect&)> on_effect = {})
      : journal_(std::move(journal)),
        on_start_(std::move(on_start)),
        on_effect_(std::move(on_effect)) {}
  void vm_started() override {
    journal_->add("vm_started");
    if (on_start_) on_start_();
  }
  void effect_emitted(EffectNumber number, const Effect& effect) override {
    journal_->add("effect_emitted " + std::to_string(number.value));
    if (on_effect_) on_effect_(effect);
  }
  // The outcome is not recorded: a resolved and a rejected promise 4 both give "promise_settled
  // 4".
  void promise_settled(PromiseStateId id,
                       const tl::expected<ReadyValue, ReadyException>&) override {
    journal_->add("promise_settled " + std::to_string(id.value));
  }
  void snapshot_persisted(std::uint64_t) override { journal_->add("snapshot_persisted"); }
  void vm_stopped(const Error& error) override { journal_->add("vm_stopped " + error.debug()); }

 private:
  std::shared_ptr<Journal> journal_;
  std::function<void()> on_start_;
  std::function<void(const Effect&)> on_effect_;
};

// Captures the log lines written while it lives (every target, DEBUG and up).
class LogCapture {
 public:
  LogCapture() {
    log::set_filter_for_testing(log::Filter::parse("debug").value(), false);
    // The sink captures `this`, so it must not outlive the object; the destructor removes it. The
    // line arrives as a view and is copied into a string to be kept.
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_sink_for_testing(nullptr); }
  // Plain substring search, in the order the lines were written; an empty needle matches every
  // line.
  std::vector<std::string> matching(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace trelvon::vm_driver::testing
