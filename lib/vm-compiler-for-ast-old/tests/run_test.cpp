// Compile-and-run: programs are compiled, started in the runtime at function 0, and driven by
// settling the promises of their effects in chosen orders; the emitted effects and the
// outcome are checked.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <trelvon/vm_compiler_for_ast_old/compile.hpp>
#include <trelvon/vm_runtime/runtime.hpp>

#include "ast_builder.hpp"

namespace trelvon::vm_compiler_for_ast_old {
namespace {

using namespace trelvon::vm_ast_old::build;
using trelvon::vm_ast_old::BinaryOpKind;
using trelvon::vm_ast_old::GlobalFunction;
using vm_value::PromiseValue;
using vm_value::ReadyValue;
namespace core_fx = vm_interpreter_coreset;
namespace ext_fx = vm_interpreter_extcallset;

// One emitted effect, flattened for assertions.
struct Seen {
  // The kind decides which of the fields below carry meaning. Action comes first, so a
  // value-initialized Seen has that kind with an empty name, which a check for a named action
  // still rejects.
  enum class Kind { Action, Sleep, Complete, Unhandled } kind;
  std::uint64_t promise = 0;      // Action, Sleep
  std::string name;               // action name, or the unhandled exception's type
  std::vector<std::string> args;  // action argument values (debug form)
  std::uint64_t seconds = 0;      // Sleep
  bool skip_allowed = false;      // Sleep
  std::string value;              // Complete: the value; Unhandled: the details (debug form)
};

// Runs one compiled program step by step. A test alternates between next, which yields one effect,
// and resolve or reject, which settles the promise that effect carried; idle checks that nothing
// can proceed until something is settled.
class Driver {
 public:
  // The arguments are bound to the inputs of function 0, the first function given to program.
  // Failures are recorded with ADD_FAILURE and a plain return because the fatal ASSERT macros
  // cannot be used in a constructor.
  Driver(const vm_ast_old::Program& program, std::vector<ReadyValue> args = {}) {
    auto compiled = compile_with_metadata(program);
    if (!compiled) {
      ADD_FAILURE() << compiled.error().message();
      return;
    }
    // The executable is moved out of the compile result into shared constant storage, so the
    // compile result must not be read after this.
    auto exe = std::make_shared<const vm_runtime::Executable>(std::move(compiled->executable));
    std::vector<PromiseValue> inputs;
    // Inputs are passed as promise values, so each ready argument is wrapped first.
    for (auto& a : args) inputs.push_back(PromiseValue{std::move(a)});
    auto rt = vm_runtime::Runtime::with_custom_entrypoint(
        exe, vm_runtime_callspec::CallSpec{FunctionId{0}, std::move(inputs)});
    if (!rt) {
      ADD_FAILURE() << "entry point refused";
      return;
    }
    rt_ = std::make_unique<vm_runtime::Runtime>(std::move(*rt));
  }

  // The next effect; fails the test when the runtime goes idle or fails instead.
  Seen next() {
    // One call to run ends in one of three ways: an error, an emitted effect, or idle because only
    // outside events can continue the program. Here the first and last are test failures.
    auto out = rt_->run();
    if (!out) {
      ADD_FAILURE() << vm_runtime::debug(out.error());
      return {};
    }
    const auto* emitted = std::get_if<vm_runtime::Runtime::Emitted>(&*out);
    if (emitted == nullptr) {
      ADD_FAILURE() << "no effect: the runtime is idle";
      return {};
    }
    return flatten(emitted->effect);
  }

  // This also advances the runtime: an effect emitted by this call is dropped and a later next
  // will not see it. Call it only where no effect is expected.
  bool idle() {
    auto out = rt_->run();
    return out && std::holds_alternative<vm_runtime::Idle>(*out);
  }

  // Returns void because ASSERT_TRUE needs that. A refused settlement therefore fails the test but
  // leaves only this method, not the test body.
  void resolve(std::uint64_t promise, ReadyValue value) {
    ASSERT_TRUE(rt_->resolve_promise(vm_runtime::PromiseStateId{promise}, std::move(value)));
  }
  // The exception carries None as its details, so tests that use this compare only its type.
  void reject(std::uint64_t promise, std::string type) {
    ASSERT_TRUE(
        rt_->reject_promise(vm_runtime::PromiseStateId{promise},
                            vm_runtime_core::ReadyException{std::move(type), ReadyValue::none()}));
  }

 private:
  // The runtime's effect is a variant of two variants: one for the end of the program, one for
  // outside work. Both levels are unpacked into a single flat record that tests can compare field
  // by field.
  static Seen flatten(const vm_runtime::Runtime::Effect& effect) {
    Seen s{};
    if (const auto* c = std::get_if<core_fx::Effect>(&effect)) {
      if (const auto* done = std::get_if<core_fx::Complete>(c)) {
        s.kind = Seen::Kind::Complete;
        s.value = done->value.debug();
      } else {
        // std::get throws if the effect holds a further alternative, so a new kind of effect shows
        // up as an error instead of being misread.
        const auto& u = std::get<core_fx::UnhandledException>(*c);
        s.kind = Seen::Kind::Unhandled;
        s.name = u.exception.type_id;
        s.value = u.exception.details.debug();
      }
      return s;
    }
    const auto& e = std::get<ext_fx::Effect>(effect);
    if (const auto* a = std::get_if<ext_fx::ActionCallEffect>(&e)) {
      s.kind = Seen::Kind::Action;
      s.promise = a->promise_state_id.value;
      s.name = a->action_ref.action_name;
      // Arguments keep the order of the instruction's registers, and tests index into them by
      // position.
      for (const auto& v : a->args) s.args.push_back(v.debug());
    } else {
      const auto& sl = std::get<ext_fx::SleepEffect>(e);
      s.kind = Seen::Kind::Sleep;
      s.promise = sl.promise_state_id.value;
      s.seconds = sl.duration.secs();
      s.skip_allowed = sl.skip_allowed;
    }
    return s;
  }

  // Held through a pointer because the runtime exists only after compilation and the entry point
  // check have succeeded.
  std::unique_ptr<vm_runtime::Runtime> rt_;
};

ReadyValue I(std::int64_t v) {
  return ReadyValue::from_int(v);
}
// Values are compared through their debug text, which also shows both sides in readable form when
// a check fails.
std::string dbg(ReadyValue v) {
  return v.debug();
}
// Expected text for a list of integers, made by the same debug function as the actual value, so
// tests do not depend on how lists are printed.
std::string ints(std::vector<std::int64_t> vs) {
  vm_value::List l;
  for (auto v : vs) l.push_back(PromiseValue{I(v)});
  return ReadyValue::from_list(std::move(l)).debug();
}

void expect_complete(const Seen& s, const std::string& value) {
  EXPECT_EQ(s.kind, Seen::Kind::Complete);
  EXPECT_EQ(s.value, value);
}
void expect_unhandled(const Seen& s, const std::string& type) {
  EXPECT_EQ(s.kind, Seen::Kind::Unhandled);
  EXPECT_EQ(s.name, type);
}
// Advances to the next effect and returns it, since the caller needs its promise id to settle the
// call.
Seen expect_action(Driver& run, const std::string& name) {
  Seen s = run.next();
  EXPECT_EQ(s.kind, Seen::Kind::Action);
  EXPECT_EQ(s.name, name);
  return s;
}

// ------------------------------------------------------------------ issue: core lowering

TEST(RunTest, StraightLineArithmeticAndWorkflowCalls) {
  // The keywords are given as r then l, against the order of sub's inputs. Binding by position
  // would compute 1 - 11 instead of 11 - 1.
  Driver run(
      program(fn("main", {"a", "b"},
                 block(assign({"x"}, add(var("a"), bin(BinaryOpKind::Mul, var("b"), lit(2)))),
                       ret(call("sub", {}, kwargs(kw("r", lit(1)), kw("l", var("x"))))))),
              fn("sub", {"l", "r"}, block(ret(bin(BinaryOpKind::Sub, var("l"), var("r")))))),
      {I(3), I(4)});
  expect_complete(run.next(), dbg(I(10)));  // (3 + 4 * 2) - 1
}

TEST(RunTest, ActionCallEmitsItsArgumentsAndReturnsTheSettledValue) {
  Driver run(
      program(fn("main", {"u"},
                 block(assign({"r"}, action("fetch", kwargs(kw("url", var("u")), kw("n", lit(2))))),
                       ret(add(var("r"), lit(1)))))),
      {ReadyValue::from_string("x")});
  const Seen call = expect_action(run, "fetch");
  EXPECT_EQ(call.args, (std::vector<std::string>{dbg(ReadyValue::from_string("x")), dbg(I(2))}));
  // The result is needed for the addition, so the program cannot move until the promise is
  // settled.
  EXPECT_TRUE(run.idle());
  run.resolve(call.promise, I(41));
  expect_complete(run.next(), dbg(I(42)));
}

// Both tests of the chain are reached by some input: -5 stops at the first, 0 at the second, and 7
// fails both and takes the else body.
TEST(RunTest, BranchesPickTheFirstTrueCondition) {
  const auto make = [] {
    return program(
        fn("main", {"n"},
           block(if_(bin(BinaryOpKind::Lt, var("n"), lit(0)), block(assign({"s"}, lit_s("neg"))),
                     elifs(Elif{bin(BinaryOpKind::Eq, var("n"), lit(0)),
                                block(assign({"s"}, lit_s("zero")))}),
                     block(assign({"s"}, lit_s("pos")))),
                 ret(var("s")))));
  };
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {-5, "neg"}, {0, "zero"}, {7, "pos"}};
  for (const auto& [n, expected] : cases) {
    SCOPED_TRACE(n);
    Driver run(make(), {I(n)});
    expect_complete(run.next(), dbg(ReadyValue::from_string(expected)));
  }
}

// The counter is raised at the top of the body because continue jumps back to the condition;
// raising it at the end would leave i stuck at 2. The break test comes before the addition, so 7
// is not added.
TEST(RunTest, WhileLoopWithBreakAndContinue) {
  // total of the odd numbers below 10, leaving at 7
  Driver run(program(
      fn("main", {},
         block(assign({"i"}, lit(0)), assign({"t"}, lit(0)),
               while_(lit_b(true), block(assign({"i"}, add(var("i"), lit(1))),
                                         if_(bin(BinaryOpKind::Eq, var("i"), lit(7)), block(brk())),
                                         if_(bin(BinaryOpKind::Eq,
                                                 bin(BinaryOpKind::Mod, var("i"), lit(2)), lit(0)),
                                             block(cont())),
                                         assign({"t"}, add(var("t"), var("i"))))),
               ret(var("t"))))));
  expect_complete(run.next(), dbg(I(1 + 3 + 5)));
}

TEST(RunTest, TryCatchesAFailedActionAndBubblesUnmatchedOnes) {
  // The callee's try encloses its action, and the caller's try encloses the call, so one rejection
  // type can be aimed at either level. The callee handles only KeyError; the caller lists
  // ValueError before the catch-all.
  const auto make = [] {
    return program(fn("main", {},
                      block(try_(block(assign({"r"}, call("inner"))),
                                 Handler{{"ValueError"}, "e", block(ret(lit_s("value error")))},
                                 Handler{{"Exception"}, {}, block(ret(lit_s("any")))}),
                            ret(var("r")))),
                   fn("inner", {},
                      block(try_(block(ret(action("act"))),
                                 Handler{{"KeyError"}, {}, block(ret(lit_s("key")))}))));
  };
  {
    SCOPED_TRACE("caught in the callee");
    Driver run(make());
    run.reject(expect_action(run, "act").promise, "KeyError");
    expect_complete(run.next(), dbg(ReadyValue::from_string("key")));
  }
  {
    SCOPED_TRACE("bubbles out of the callee to the first matching handler");
    Driver run(make());
    // The callee's KeyError handler does not match, so the exception leaves that frame and is
    // raised again at the call in main.
    run.reject(expect_action(run, "act").promise, "ValueError");
    expect_complete(run.next(), dbg(ReadyValue::from_string("value error")));
  }
  {
    SCOPED_TRACE("Exception catches every type");
    Driver run(make());
    run.reject(expect_action(run, "act").promise, "TimeoutError");
    expect_complete(run.next(), dbg(ReadyValue::from_string("any")));
  }
  {
    SCOPED_TRACE("no handler: unhandled at the top");
    Driver run(program(
        fn("main", {},
           block(try_(block(action_stmt(acall("act"))), Handler{{"KeyError"}, {}, block()})))));
    // There is one handler and it names another type, so the failure ends the program.
    run.reject(expect_action(run, "act").promise, "OSError");
    expect_unhandled(run.next(), "OSError");
  }
}

// A failed operation's exception is the same wherever it is caught: a handler that binds it
// (in the raising frame, around an inner handler of another type, or in a calling frame) and
// an unhandled one see its message; a handler that does not bind it just runs.
TEST(RunTest, FailedOperationsRaiseTheSameExceptionWhereverCaught) {
  // The value a binding handler should see: an exception value holding both the type and the
  // message, not the message alone.
  const auto zero_div = ReadyValue::from_exception(vm_value::Exception{
      "ZeroDivisionError", PromiseValue(ReadyValue::from_string("// cannot divide by zero"))});
  const auto div = [] { return bin(BinaryOpKind::FloorDiv, lit(1), lit(0)); };
  // Indexing an empty dictionary fails whatever the key, giving a second built-in failure with a
  // different type.
  const auto key_missing = [] { return index(dict(), lit_s("k")); };
  // Just one of the two expected strings is filled in; an empty unhandled string means the program
  // should complete.
  struct Case {
    std::string name;
    std::function<vm_ast_old::Program()> program;
    std::string complete;   // the completed value, or
    std::string unhandled;  // the unhandled exception's type and details
  };
  const std::vector<Case> cases = {
      {"caught without binding",
       [&] {
         // Returning 1 rather than 0 proves that the handler ran, since 0 is what follows the try.
         return program(fn("main", {},
                           block(try_(block(assign({"q"}, div())),
                                      Handler{{"ZeroDivisionError"}, {}, block(ret(lit(1)))}),
                                 ret(lit(0)))));
       },
       dbg(I(1)), ""},
      {"caught and bound",
       [&] {
         return program(fn("main", {},
                           block(try_(block(assign({"q"}, div())),
                                      Handler{{"ZeroDivisionError"}, "e", block(ret(var("e")))}),
                                 ret(lit(0)))));
       },
       dbg(zero_div), ""},
      {"bound by an outer handler around an unbound one of another type",
       [&] {
         // The inner handler does not match and must pass the exception on with its message
         // intact, even though it binds nothing itself.
         return program(fn("main", {},
                           block(try_(block(try_(block(assign({"q"}, div())),
                                                 Handler{{"KeyError"}, {}, block(ret(lit(2)))})),
                                      Handler{{"ZeroDivisionError"}, "e", block(ret(var("e")))}),
                                 ret(lit(0)))));
       },
       dbg(zero_div), ""},
      {"unbound catch-all after a bound handler of another type",
       [&] {
         // The failure is a KeyError, so the first handler is skipped although it binds; its
         // binding must not stop the search from reaching the catch-all.
         return program(fn("main", {},
                           block(try_(block(assign({"q"}, key_missing())),
                                      Handler{{"ZeroDivisionError"}, "e", block(ret(var("e")))},
                                      Handler{{"Exception"}, {}, block(ret(lit(3)))}),
                                 ret(lit(0)))));
       },
       dbg(I(3)), ""},
      {"raised in a callee without handlers, bound by the caller",
       [&] {
         // The division fails in f, which has no handlers at all, so the message has to cross the
         // frame boundary to be bound in main.
         return program(fn("main", {},
                           block(try_(block(assign({"q"}, call("f"))),
                                      Handler{{"ZeroDivisionError"}, "e", block(ret(var("e")))}),
                                 ret(lit(0)))),
                        fn("f", {}, block(ret(div()))));
       },
       dbg(zero_div), ""},
      {"raised in a callee that catches another type, unhandled at the top",
       [&] {
         // A non-matching handler in f and none in main: the exception passes both frames and must
         // still show its details at the top.
         return program(
             fn("main", {}, block(ret(call("f")))),
             fn("f", {},
                block(try_(block(ret(div())), Handler{{"KeyError"}, {}, block(ret(lit(4)))}))));
       },
       "",
       "ZeroDivisionError " +
           PromiseValue(ReadyValue::from_string("// cannot divide by zero")).ready().debug()},
      {"key missing, bound",
       [&] {
         return program(fn("main", {},
                           block(try_(block(assign({"q"}, key_missing())),
                                      Handler{{"KeyError"}, "e", block(ret(var("e")))}),
                                 ret(lit(0)))));
       },
       dbg(ReadyValue::from_exception(vm_value::Exception{
           "KeyError", PromiseValue(ReadyValue::from_string("key is missing"))})),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver run(c.program());
    Seen s = run.next();
    // The type and details are joined by a space to match the way the expected text was put
    // together in the table.
    if (c.unhandled.empty()) {
      expect_complete(s, c.complete);
    } else {
      EXPECT_EQ(s.kind, Seen::Kind::Unhandled);
      EXPECT_EQ(s.name + " " + s.value, c.unhandled);
    }
  }
}

TEST(RunTest, BreakAndContinueInsideTryLeaveTheHandlersBehind) {
  // The loop leaves the try by break (and by continue on the first pass); a later failure
  // must not be caught by the handler group the loop pushed.
  Driver run(program(
      fn("main", {},
         block(assign({"n"}, lit(0)),
               while_(lit_b(true),
                      block(assign({"n"}, add(var("n"), lit(1))),
                            try_(block(if_(bin(BinaryOpKind::Lt, var("n"), lit(2)), block(cont())),
                                       brk()),
                                 Handler{{"Exception"}, {}, block(ret(lit_s("stale handler")))}))),
               action_stmt(acall("fail")), ret(var("n"))))));
  // The loop makes two passes: n becomes 1 and continues, then 2 and breaks. A handler group left
  // over from either pass would turn this rejection into a completed "stale handler".
  run.reject(expect_action(run, "fail").promise, "RuntimeError");
  expect_unhandled(run.next(), "RuntimeError");
}

TEST(RunTest, DestructuringChecksTheLength) {
  const auto make = [] {
    // The result lists b before a, so swapped targets would show up as {1, 2} instead of {2, 1}.
    return program(
        fn("main", {"xs"}, block(assign({"a", "b"}, var("xs")), ret(list(var("b"), var("a"))))));
  };
  const auto list_of = [](std::vector<std::int64_t> vs) {
    vm_value::List l;
    for (auto v : vs) l.push_back(PromiseValue{I(v)});
    return ReadyValue::from_list(std::move(l));
  };
  {
    Driver run(make(), {list_of({1, 2})});
    expect_complete(run.next(), ints({2, 1}));
  }
  {
    // Three elements for two targets: the length check raises before either variable is assigned.
    Driver run(make(), {list_of({1, 2, 3})});
    const Seen s = run.next();
    expect_unhandled(s, "ValueError");
    EXPECT_EQ(s.value, dbg(ReadyValue::none()));
  }
  {
    SCOPED_TRACE("the variable's old value is read for every target");
    Driver run(program(fn("main", {"a"},
                          block(assign({"a", "b"}, var("a")), ret(list(var("a"), var("b")))))),
               {list_of({5, 6})});
    // If the second target read the new a, it would index into 5 instead of taking 6 from the
    // original list.
    expect_complete(run.next(), ints({5, 6}));
  }
}

// ------------------------------------------------------------------ issue: policies, parallel,
// loops

TEST(RunTest, ParallelCallsStartBeforeAnyAwaitAndKeepCallOrder) {
  // The first parallel group spreads its results over two names, while the group with one name
  // must yield a list, so the expected value is [1, 2, [3]].
  Driver run(program(fn("main", {},
                        block(assign({"a", "b"}, parallel(calls(acall("first"), acall("second")))),
                              assign({"all"}, parallel(calls(acall("third")))),
                              ret(list(var("a"), var("b"), var("all")))))));
  const Seen first = expect_action(run, "first");
  const Seen second = expect_action(run, "second");
  // Both calls were emitted without settling anything, and only now does the program wait.
  EXPECT_TRUE(run.idle());
  run.resolve(second.promise, I(2));  // completes out of order
  // The awaits follow call order, so settling the second call alone does not let the program go
  // on.
  EXPECT_TRUE(run.idle());
  run.resolve(first.promise, I(1));
  run.resolve(expect_action(run, "third").promise, I(3));
  vm_value::List expected;
  expected.push_back(PromiseValue{I(1)});
  expected.push_back(PromiseValue{I(2)});
  vm_value::List third;
  third.push_back(PromiseValue{I(3)});
  expected.push_back(PromiseValue{ReadyValue::from_list(std::move(third))});
  expect_complete(run.next(), ReadyValue::from_list(std::move(expected)).debug());
}

TEST(RunTest, SpreadStartsOneCallPerElementAndJoinsInElementOrder) {
  // The local x is 100 while the spread also calls its element x. The arguments sent must be 3, 2,
  // 1, which shows that the element hides the local during the spread.
  Driver run(program(
      fn("main", {},
         block(assign({"x"}, lit(100)),
               assign({"r"}, spread(global(GlobalFunction::Range, exprs(lit(3), lit(0), lit(-1))),
                                    "x", acall("work", kwargs(kw("v", var("x")))))),
               ret(list(var("r"), var("x")))))));
  std::vector<Seen> started;
  // Three effects in a row without a settlement in between: the calls really start together.
  for (int i = 0; i < 3; ++i) started.push_back(expect_action(run, "work"));
  EXPECT_EQ(started[0].args, std::vector<std::string>{dbg(I(3))});
  EXPECT_EQ(started[2].args, std::vector<std::string>{dbg(I(1))});
  EXPECT_TRUE(run.idle());
  // Settled from last to first, with each result derived from its start position, so the list 0,
  // 10, 20 can only come from joining in element order.
  for (int i = 2; i >= 0; --i) run.resolve(started[static_cast<std::size_t>(i)].promise, I(10 * i));
  const Seen done = run.next();
  EXPECT_EQ(done.kind, Seen::Kind::Complete);
  // The completed value is a list of r and x, so the expected result list is looked for inside the
  // larger text.
  EXPECT_NE(done.value.find(ints({0, 10, 20})), std::string::npos) << done.value;
}

TEST(RunTest, SpreadOverAnEmptyCollectionStartsNothing) {
  Driver run(program(
      fn("main", {}, block(assign({"r"}, spread(list(), "x", acall("work"))), ret(var("r"))))));
  // Neither the starting nor the awaiting loop makes a pass, so the first effect is the completion
  // with an empty list.
  expect_complete(run.next(), ints({}));
}

TEST(RunTest, RetrySucceedsOnTheLastAttemptAndRunsOut) {
  // A retry count of 2 means three attempts in all: the first one and two retries.
  const auto make = [] {
    return program(fn("main", {}, block(ret(action("flaky", {}, {retry(2, {"Exception"})})))));
  };
  {
    Driver run(make());
    run.reject(expect_action(run, "flaky").promise, "E");
    run.reject(expect_action(run, "flaky").promise, "E");
    run.resolve(expect_action(run, "flaky").promise, I(7));
    expect_complete(run.next(), dbg(I(7)));
  }
  {
    Driver run(make());
    // After the third failure the exception that reaches the top is the action's own, of type E,
    // not one made by the retry code.
    for (int i = 0; i < 3; ++i) run.reject(expect_action(run, "flaky").promise, "E");
    expect_unhandled(run.next(), "E");
  }
  {
    SCOPED_TRACE("a type the plan does not name is not retried");
    // Five retries are available, yet the single rejection ends the program because KeyError is
    // not in the plan's list.
    Driver run(
        program(fn("main", {}, block(ret(action("flaky", {}, {retry(5, {"ValueError"})}))))));
    run.reject(expect_action(run, "flaky").promise, "KeyError");
    expect_unhandled(run.next(), "KeyError");
  }
}

TEST(RunTest, BackoffSleepsBetweenAttempts) {
  Driver run(
      program(fn("main", {}, block(ret(action("flaky", {}, {retry(1, {"Exception"}, 3)}))))));
  run.reject(expect_action(run, "flaky").promise, "E");
  const Seen pause = run.next();
  EXPECT_EQ(pause.kind, Seen::Kind::Sleep);
  EXPECT_EQ(pause.seconds, 3u);
  // A back-off pause may be skipped, in contrast to the timer of a timeout.
  EXPECT_TRUE(pause.skip_allowed);
  EXPECT_TRUE(run.idle());
  // The second attempt appears only after the pause is settled, as the idle check before this
  // shows.
  run.resolve(pause.promise, ReadyValue::none());
  run.resolve(expect_action(run, "flaky").promise, I(1));
  expect_complete(run.next(), dbg(I(1)));
}

TEST(RunTest, TimeoutFiresOrLoses) {
  const auto make = [](std::vector<vm_ast_old::PolicyBracket> policies) {
    return program(fn("main", {}, block(ret(action("slow", {}, std::move(policies))))));
  };
  {
    SCOPED_TRACE("the timer fires first");
    Driver run(make({timeout(5)}));
    // The action's promise is deliberately left unsettled; only the timer completes, and that
    // alone must end the wait.
    expect_action(run, "slow");
    const Seen timer = run.next();
    EXPECT_EQ(timer.kind, Seen::Kind::Sleep);
    EXPECT_EQ(timer.seconds, 5u);
    // This is the unskippable flag of the Sleep instruction seen from the other side: skipping the
    // timer would make the timeout fire at once.
    EXPECT_FALSE(timer.skip_allowed);
    run.resolve(timer.promise, ReadyValue::none());
    expect_unhandled(run.next(), "ActionTimeout");
  }
  {
    SCOPED_TRACE("the action wins the race");
    Driver run(make({timeout(5)}));
    const Seen call = expect_action(run, "slow");
    // The timer is taken out of the way here so that the next effect read is the completion.
    run.next();  // the timer
    run.resolve(call.promise, I(9));
    expect_complete(run.next(), dbg(I(9)));
  }
  {
    SCOPED_TRACE("a timeout is retried only by a plan naming ActionTimeout");
    // Both plans allow a retry, but only the one naming ActionTimeout covers the timeout. The
    // second attempt starts a new timer of its own.
    Driver run(make({retry(1, {"Exception"}), retry(1, {"ActionTimeout"}), timeout(5)}));
    expect_action(run, "slow");
    run.resolve(run.next().promise, ReadyValue::none());  // first timer fires
    const Seen retried = expect_action(run, "slow");
    run.next();  // second timer
    run.resolve(retried.promise, I(4));
    expect_complete(run.next(), dbg(I(4)));
  }
  {
    SCOPED_TRACE("Exception alone leaves the timeout to the caller");
    // The three retries stay unused, because the catch-all plan does not cover the timeout and no
    // plan names ActionTimeout.
    Driver run(make({retry(3, {"Exception"}), timeout(5)}));
    expect_action(run, "slow");
    run.resolve(run.next().promise, ReadyValue::none());
    expect_unhandled(run.next(), "ActionTimeout");
  }
}

// Collects each loop variable into a list, so the number of passes, their order and the values are
// all checked together. range(10, 0, -3) yields 10, 7, 4, 1 and stops because -2 is not above 0;
// range(5, 2) and a step of 0 yield nothing.
TEST(RunTest, ForLoopsOverRangesEnumerateAndLists) {
  struct Case {
    const char* name;
    // Built on demand like the programs elsewhere, so each case gets its own expression tree to
    // place in its loop.
    std::function<vm_ast_old::SpannedExpr()> iterable;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"range(5)", [] { return global(GlobalFunction::Range, exprs(lit(5))); }, {0, 1, 2, 3, 4}},
      {"range(2, 5)",
       [] { return global(GlobalFunction::Range, exprs(lit(2), lit(5))); },
       {2, 3, 4}},
      {"range(5, 2)", [] { return global(GlobalFunction::Range, exprs(lit(5), lit(2))); }, {}},
      {"range(10, 0, -3)",
       [] { return global(GlobalFunction::Range, exprs(lit(10), lit(0), lit(-3))); },
       {10, 7, 4, 1}},
      {"range(0, 10, 0)",
       [] { return global(GlobalFunction::Range, exprs(lit(0), lit(10), lit(0))); },
       {}},
      {"list", [] { return list(lit(4), lit(5)); }, {4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver run(program(
        fn("main", {},
           block(assign({"out"}, list()),
                 for_({"v"}, c.iterable(), block(assign({"out"}, add(var("out"), list(var("v")))))),
                 ret(var("out"))))));
    expect_complete(run.next(), ints(c.expected));
  }
  {
    SCOPED_TRACE("enumerate with two targets");
    Driver run(program(
        fn("main", {},
           block(assign({"out"}, list()),
                 for_({"i", "v"}, global(GlobalFunction::Enumerate, exprs(list(lit(10), lit(20)))),
                      block(assign({"out"}, add(var("out"), list(var("i"), var("v")))))),
                 ret(var("out"))))));
    // Each pass appends the index and then the value, so the pairs (0, 10) and (1, 20) appear
    // flattened.
    expect_complete(run.next(), ints({0, 10, 1, 20}));
  }
  {
    SCOPED_TRACE("a range assigned to variables");
    Driver run(program(
        fn("main", {},
           block(assign({"x"}, global(GlobalFunction::Range, exprs(lit(3), lit(0), lit(-1)))),
                 ret(var("x"))))));
    // Here the range is read back as an ordinary list, not consumed by a loop.
    expect_complete(run.next(), ints({3, 2, 1}));
  }
}

TEST(RunTest, SleepStatementWaitsForItsTimer) {
  Driver run(program(fn("main", {}, block(sleep(lit(2)), ret(lit_s("woke"))))));
  const Seen pause = run.next();
  EXPECT_EQ(pause.kind, Seen::Kind::Sleep);
  EXPECT_EQ(pause.seconds, 2u);
  EXPECT_TRUE(pause.skip_allowed);
  // The return after the sleep must not run until the timer is settled.
  EXPECT_TRUE(run.idle());
  run.resolve(pause.promise, ReadyValue::none());
  expect_complete(run.next(), dbg(ReadyValue::from_string("woke")));
}

TEST(RunTest, ForLoopBreakAndContinueInsideTry) {
  // Sum of 0..9 skipping 3 and stopping at 6; each iteration sits in a try whose handler
  // would hide a later failure if its group were left pushed.
  Driver run(program(
      fn("main", {},
         block(assign({"t"}, lit(0)),
               for_({"i"}, global(GlobalFunction::Range, exprs(lit(10))),
                    block(try_(block(if_(bin(BinaryOpKind::Eq, var("i"), lit(3)), block(cont())),
                                     if_(bin(BinaryOpKind::Eq, var("i"), lit(6)), block(brk())),
                                     assign({"t"}, add(var("t"), var("i")))),
                               Handler{{"Exception"}, {}, block(ret(lit_s("stale handler")))}))),
               action_stmt(acall("report", kwargs(kw("t", var("t"))))), ret(var("t"))))));
  const Seen report = expect_action(run, "report");
  // The skipped 3 and the stop at 6 are visible in the total of 12. If continue missed the advance
  // step, the loop would stay at 3.
  EXPECT_EQ(report.args, std::vector<std::string>{dbg(I(0 + 1 + 2 + 4 + 5))});
  // Failing the action after the loop checks that seven passes through the try, including one
  // continue and one break, left no handler behind.
  run.reject(report.promise, "RuntimeError");
  expect_unhandled(run.next(), "RuntimeError");
}

TEST(RunTest, SpreadOfAWorkflowFunctionReadsTheElementNotTheLocal) {
  // The spread calls a function of the program, so no effect is emitted before the completion. The
  // results 2, 4, 6 come from the elements; reading the local instead would give 200 each time.
  // The returned x is still 100 after the spread.
  Driver run(program(fn("main", {},
                        block(assign({"x"}, lit(100)),
                              assign({"r"}, spread(list(lit(1), lit(2), lit(3)), "x",
                                                   fcall("twice", {}, kwargs(kw("n", var("x")))))),
                              ret(list(var("r"), var("x"))))),
                     fn("twice", {"n"}, block(ret(bin(BinaryOpKind::Mul, var("n"), lit(2)))))));
  vm_value::List r;
  for (auto v : {2, 4, 6}) r.push_back(PromiseValue{I(v)});
  vm_value::List out;
  out.push_back(PromiseValue{ReadyValue::from_list(std::move(r))});
  out.push_back(PromiseValue{I(100)});
  expect_complete(run.next(), ReadyValue::from_list(std::move(out)).debug());
}

// The parallel block discards its results, but it still awaits them inside the try, so a failure
// there reaches the handler.
TEST(RunTest, AFailedCallOfAParallelBlockRaisesAtItsAwait) {
  Driver run(program(fn("main", {},
                        block(try_(block(parallel_block(calls(acall("a"), acall("b")))),
                                   Handler{{"KeyError"}, "e", block(ret(lit_s("caught")))}),
                              ret(lit_s("done"))))));
  const Seen a = expect_action(run, "a");
  const Seen b = expect_action(run, "b");
  // The failure is known to the runtime before anything is waiting for it, and it must be kept
  // until the program awaits b.
  run.reject(b.promise, "KeyError");
  EXPECT_TRUE(run.idle());  // a is awaited first
  run.resolve(a.promise, I(1));
  // Once a is settled, the await of b raises, and the handler returns before the statement after
  // the try can run.
  expect_complete(run.next(), dbg(ReadyValue::from_string("caught")));
}

TEST(RunTest, WrappedActionInsideASpreadRetriesPerElement) {
  // Each element's call goes through the retry wrapper separately, so its attempts are counted
  // apart from those of the other element.
  Driver run(
      program(fn("main", {},
                 block(assign({"r"}, spread(list(lit(1), lit(2)), "x",
                                            acall("work", kwargs(kw("v", var("x"))), {retry(1)}))),
                       ret(var("r"))))));
  const Seen one = expect_action(run, "work");
  const Seen two = expect_action(run, "work");
  run.reject(two.promise, "E");
  // The second element is tried again while the first is still waiting; the wrappers do not hold
  // each other up.
  const Seen two_again = expect_action(run, "work");
  EXPECT_EQ(two_again.args, std::vector<std::string>{dbg(I(2))});
  run.resolve(two_again.promise, I(20));
  // The first element settles last, yet its 10 still comes first in the result.
  run.resolve(one.promise, I(10));
  expect_complete(run.next(), ints({10, 20}));
}

TEST(RunTest, EndlessRecursionRaisesRecursionError) {
  // def down(n): return down(n=n + 1)
  const auto down = [] {
    // There is no base case, so only the runtime's limit on live frames can end it. The call is in
    // return position and its frames still count as live, as the expected error shows.
    return fn("down", {"n"}, block(ret(call("down", {}, kwargs(kw("n", add(var("n"), lit(1))))))));
  };
  {
    SCOPED_TRACE("caught by the caller of the recursion");
    // The exception is raised deep in the recursion and has to leave every frame of down before
    // main's handler can bind it.
    Driver run(program(fn("main", {},
                          block(try_(block(ret(call("down", {}, kwargs(kw("n", lit(0)))))),
                                     Handler{{"RecursionError"}, "e", block(ret(var("e")))}))),
                       down()));
    Seen s = run.next();
    EXPECT_EQ(s.kind, Seen::Kind::Complete);
    EXPECT_NE(s.value.find("RecursionError"), std::string::npos) << s.value;
    // The text is searched rather than compared as a whole, because the debug form of an exception
    // holds more than its message.
    EXPECT_NE(s.value.find("maximum recursion depth exceeded (10000 live frames)"),
              std::string::npos)
        << s.value;
  }
  {
    SCOPED_TRACE("unhandled");
    // The same recursion without a handler must end as an ordinary unhandled exception and not as
    // a runtime error from run, which next would report as a failure.
    Driver run(
        program(fn("main", {}, block(ret(call("down", {}, kwargs(kw("n", lit(0))))))), down()));
    expect_unhandled(run.next(), "RecursionError");
  }
}

}  // namespace
}  // namespace trelvon::vm_compiler_for_ast_old
