// Compile errors as a table, and the structure of compiled programs.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <trelvon/vm_compiler_for_ast_old/compile.hpp>

#include "ast_builder.hpp"

namespace trelvon::vm_compiler_for_ast_old {
namespace {

using namespace trelvon::vm_ast_old::build;
using trelvon::vm_ast_old::GlobalFunction;
using Program = vm_ast_old::Program;

// The first duration that no longer fits a signed 64-bit constant; one less is the largest that
// compiles.
constexpr std::uint64_t two_to_63 = std::uint64_t{1} << 63;

// Declares the input `a`, so cases can read var("a") freely, while another name is unknown until
// it is assigned.
Program main_with(vm_ast_old::Spanned<vm_ast_old::Block> body) {
  return program(fn("main", {"a"}, std::move(body)));
}

// The program is a function rather than a value because syntax trees can't be copied, and an
// initializer list would have to copy them.
struct ErrorCase {
  const char* name;
  std::function<Program()> program;
  const char* message;  // nullptr: compiles
};

// Several programs hold more than one mistake, so the table also fixes the order in which the
// compiler checks. Changing that order changes which message a user sees.
TEST(CompileErrorTest, ReportsTheFirstErrorWithItsText) {
  const std::vector<ErrorCase> cases = {
      {"duplicate input",
       [] {
         return program(fn("main", {"a", "a"}, block()));
       },
       "function `main` declares duplicate input `a`"},
      {"duplicate function wins over duplicate input",
       [] {
         // Both mistakes are in `f`, yet the repeated name is reported: function names are
         // compared before inputs are looked at.
         return program(fn("f", {"a", "a"}, block()), fn("f", {}, block()));
       },
       "function `f` is defined more than once"},
      {"error in the first function hides a later duplicate input",
       [] {
         // Inputs are checked function by function along with the bodies, so the error in main's
         // body comes before the repeated input of `g`.
         return program(fn("main", {}, block(ret(var("nope")))), fn("g", {"b", "b"}, block()));
       },
       "unknown variable `nope`"},
      {"duplicate input in the second function",
       [] {
         // The counterpart of the case above: with nothing wrong in main, the check gets as far as
         // `g`.
         return program(fn("main", {}, block()), fn("g", {"b", "b"}, block()));
       },
       "function `g` declares duplicate input `b`"},
      {"unknown variable", [] { return main_with(block(ret(var("x")))); }, "unknown variable `x`"},
      {"assigned in the if branch only",
       [] { return main_with(block(if_(var("a"), block(assign({"x"}, lit(1)))), ret(var("x")))); },
       "unknown variable `x`"},
      {"assigned in if and else",
       [] {
         // Both branches assign x, so it is set on either path and may be read afterwards; with
         // the if branch alone it is not.
         return main_with(
             block(if_(var("a"), block(assign({"x"}, lit(1))), {}, block(assign({"x"}, lit(2)))),
                   ret(var("x"))));
       },
       nullptr},
      {"assigned in the try block, not in the handler",
       [] {
         // Unlike an if without an else, a try block makes its variables readable afterwards even
         // though the handler doesn't assign them.
         return main_with(
             block(try_(block(assign({"x"}, lit(1))), Handler{{"E"}, {}, block()}), ret(var("x"))));
       },
       nullptr},
      {"assigned only inside a while body",
       [] {
         // The body may run zero times, so what it assigns doesn't count as assigned after the
         // loop.
         return main_with(block(while_(var("a"), block(assign({"y"}, lit(1)))), ret(var("y"))));
       },
       "unknown variable `y`"},
      {"assigned only inside a for body",
       [] {
         // The loop variable is readable inside the body; it is y, read after the loop, that
         // fails.
         return main_with(
             block(for_({"i"}, var("a"), block(assign({"y"}, var("i")))), ret(var("y"))));
       },
       "unknown variable `y`"},
      {"a target is not readable in its own value",
       [] { return main_with(block(assign({"x"}, var("x")))); }, "unknown variable `x`"},
      {"unreachable statements are not checked",
       [] { return main_with(block(assign({"x"}, lit(1)), ret(var("x")), ret(var("nope")))); },
       nullptr},
      {"break outside a loop", [] { return main_with(block(brk())); },
       "break statement outside of a loop"},
      {"continue outside a loop", [] { return main_with(block(cont())); },
       "continue statement outside of a loop"},
      {"unknown function", [] { return main_with(block(expr_stmt(call("g")))); },
       "unknown function `g`"},
      {"too few arguments",
       [] {
         // The callee is defined after its caller, so signatures must be known before main's body
         // is compiled.
         return program(fn("main", {}, block(expr_stmt(call("f", exprs(lit(1)))))),
                        fn("f", {"x", "y"}, block()));
       },
       "function `f` expects 2 arguments but received 1"},
      {"keyword naming no input",
       [] {
         // The call also lacks a value for x, but the unknown keyword z is reported first.
         return program(
             fn("main", {},
                block(expr_stmt(call("f", {}, kwargs(kw("z", lit(1)), kw("y", lit(2))))))),
             fn("f", {"x", "y"}, block()));
       },
       "function `f` does not declare an input named `z`"},
      {"keyword for an input given positionally",
       [] {
         // The positional 1 already fills x. The missing y goes unreported, because the double
         // value is found earlier.
         return program(
             fn("main", {}, block(expr_stmt(call("f", exprs(lit(1)), kwargs(kw("x", lit(2))))))),
             fn("f", {"x", "y"}, block()));
       },
       "function `f` received more than one value for input `x`"},
      {"len with two arguments",
       [] {
         // The count is checked for builtins as well, with the name taken from the call.
         return main_with(
             block(expr_stmt(global(GlobalFunction::Len, exprs(var("a"), var("a")), {}, "len"))));
       },
       "function `len` expects 1 arguments but received 2"},
      {"len with a keyword",
       [] {
         // Keywords are refused for `len` whatever they are called; contrast `enumerate` further
         // down, which accepts `items`.
         return main_with(block(
             expr_stmt(global(GlobalFunction::Len, {}, kwargs(kw("items", var("a"))), "len"))));
       },
       "function call `len` is not supported: keyword arguments are not supported"},
      {"range as an expression",
       [] {
         // A single argument is a valid count for range, so it is the position outside a for or
         // spread that is refused.
         return main_with(
             block(expr_stmt(global(GlobalFunction::Range, exprs(lit(3)), {}, "range"))));
       },
       "function call `range` is not supported: global functions are not supported"},
      {"builtin with an empty name is reported under its own name",
       [] { return main_with(block(ret(global(GlobalFunction::IsException, exprs(var("a")))))); },
       "function call `is_exception` is not supported: global functions are not supported"},
      {"range destructured",
       [] {
         // The call has an empty name, yet the message says `range`: the text falls back on the
         // builtin itself.
         return main_with(block(assign({"x", "y"}, global(GlobalFunction::Range, exprs(lit(2))))));
       },
       "function call `range` is not supported: global functions are not supported"},
      {"NaN literal", [] { return main_with(block(ret(lit_f(std::nan(""))))); },
       "literal lowering failed: invalid float: Number is NaN"},
      {"infinite literal",
       [] { return main_with(block(ret(lit_f(-std::numeric_limits<double>::infinity())))); },
       "literal lowering failed: invalid float: Number is infinite"},
      {"negative zero literal", [] { return main_with(block(ret(lit_f(-0.0)))); }, nullptr},
      {"parallel expression as an argument",
       [] { return main_with(block(ret(list(parallel(calls(acall("g"))))))); },
       "parallel expressions are only supported on the right-hand side of assignments"},
      {"spread expression returned",
       [] { return main_with(block(ret(spread(var("a"), "x", acall("g"))))); },
       "spread expressions are only supported on the right-hand side of assignments"},
      {"assignment without targets",
       [] { return program(fn("main", {}, block(assign({}, call("f")))), fn("f", {}, block())); },
       "assignment with no targets is only supported for spread expressions"},
      {"spread with two targets",
       [] {
         // A spread yields one collection, and it isn't unpacked into several targets.
         return main_with(block(assign({"x", "y"}, spread(var("a"), "v", acall("g")))));
       },
       "spread assignment with 2 targets is not supported"},
      {"parallel: three calls, two targets",
       [] {
         // With several targets there must be exactly one per call; three calls for two targets
         // fit neither way.
         return main_with(
             block(assign({"x", "y"}, parallel(calls(acall("g"), acall("g"), acall("g"))))));
       },
       "parallel expression with 3 calls and 2 assignment targets is not supported: parallel "
       "expressions currently require one assignment target per call"},
      {"parallel: one call, two targets",
       [] {
         // The result of a lone call isn't destructured over two targets either.
         return main_with(block(assign({"x", "y"}, parallel(calls(acall("g"))))));
       },
       "parallel expression with 1 calls and 2 assignment targets is not supported: parallel "
       "expressions currently require one assignment target per call"},
      {"parallel block with an unknown function",
       [] { return main_with(block(parallel_block(calls(acall("g"), fcall("nope"))))); },
       "unknown function `nope`"},
      {"timeout of 2^63 seconds",
       [] {
         // The zero timeout is ignored instead of winning as the smallest, which leaves 2^63, one
         // past the limit.
         return main_with(block(action_stmt(acall("act", {}, {timeout(0), timeout(two_to_63)}))));
       },
       "timeout duration 9223372036854775808s on action `act` is out of range"},
      {"timeout of 2^63 - 1 seconds",
       [] { return main_with(block(action_stmt(acall("act", {}, {timeout(two_to_63 - 1)})))); },
       nullptr},
      {"a larger out-of-range timeout beside a valid one",
       [] {
         // The smallest timeout is 5, so the oversized one never reaches the range check.
         return main_with(block(action_stmt(acall("act", {}, {timeout(two_to_63), timeout(5)}))));
       },
       nullptr},
      {"backoff of 2^63 seconds",
       [] { return main_with(block(action_stmt(acall("act", {}, {retry(1, {"E"}, two_to_63)})))); },
       "backoff duration 9223372036854775808s on action `act` is out of range"},
      {"range without arguments",
       [] { return main_with(block(for_({"i"}, global(GlobalFunction::Range), block()))); },
       "function `range` expects 1 arguments but received 0"},
      {"range with four arguments",
       [] {
         // Too many arguments are reported against the upper bound of 3, while a call without any
         // is reported against the lower bound of 1.
         return main_with(
             block(for_({"i"}, global(GlobalFunction::Range, exprs(lit(1), lit(2), lit(3), lit(4))),
                        block())));
       },
       "function `range` expects 3 arguments but received 4"},
      {"range with a keyword, even with a wrong count",
       [] {
         // There are no positional arguments either, so this shows that keywords are refused
         // before the count is checked.
         return main_with(block(
             for_({"i"}, global(GlobalFunction::Range, {}, kwargs(kw("stop", lit(3)))), block())));
       },
       "function call `range` is not supported: keyword arguments are not supported"},
      {"enumerate with a start keyword",
       [] {
         // `start` is refused with the general keyword message, although the `items` keyword is
         // accepted.
         return main_with(block(
             for_({"i", "v"},
                  global(GlobalFunction::Enumerate, exprs(var("a")), kwargs(kw("start", lit(1)))),
                  block())));
       },
       "function call `enumerate` is not supported: keyword arguments are not supported"},
      {"enumerate without arguments",
       [] { return main_with(block(for_({"i"}, global(GlobalFunction::Enumerate), block()))); },
       "function `enumerate` expects 1 arguments but received 0"},
      {"enumerate with the items keyword",
       [] {
         // `items` stands in for the positional argument, so the count of one is met.
         return main_with(block(
             for_({"i", "v"}, global(GlobalFunction::Enumerate, {}, kwargs(kw("items", var("a")))),
                  block())));
       },
       nullptr},
      {"spread over range with a keyword",
       [] {
         // The message is about the keyword, not about global functions, so a spread treats range
         // as a for loop does and not as an ordinary expression.
         return main_with(block(spread_action(
             global(GlobalFunction::Range, {}, kwargs(kw("stop", lit(3)))), "x", acall("g"))));
       },
       "function call `range` is not supported: keyword arguments are not supported"},
      {"spread argument naming neither element nor local",
       [] {
         // Inside the call x would be the element and `a` the input; y is neither.
         return main_with(
             block(spread_action(var("a"), "x", acall("g", kwargs(kw("v", var("y")))))));
       },
       "unknown variable `y`"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures, which otherwise all point at the same lines.
    SCOPED_TRACE(c.name);
    auto compiled = compile_with_metadata(c.program());
    if (c.message == nullptr) {
      // The error is read only when the expectation fails, so a compiled program is never asked
      // for one.
      EXPECT_TRUE(compiled) << compiled.error().message();
    } else {
      // Has to be an ASSERT, because the next line reads an error that exists only on failure. It
      // also ends the whole test, so later cases don't run after it.
      ASSERT_FALSE(compiled);
      EXPECT_EQ(compiled.error().message(), c.message);
    }
  }
}

// A statement placed on a source line, as the client's converter places it.
vm_ast_old::Spanned<vm_ast_old::Statement> on_line(std::uint32_t line,
                                                   vm_ast_old::Spanned<vm_ast_old::Statement> s) {
  // Sets the start line only; the rest of the span stays at its default.
  s.span.start_line = line;
  return s;
}

// The expected line is that of the closest enclosing statement that has a position, with 0 when
// none has.
TEST(CompileErrorTest, NamesTheLineOfTheInnermostStatement) {
  struct Case {
    const char* name;
    std::function<Program()> program;
    std::uint32_t line;
  };
  const std::vector<Case> cases = {
      {"a statement of the body",
       [] {
         return main_with(block(on_line(2, assign({"x"}, lit(1))), on_line(3, ret(var("y")))));
       },
       3},
      {"a statement nested in an if",
       [] { return main_with(block(on_line(2, if_(var("a"), block(on_line(3, brk())))))); }, 3},
      {"a nested statement without a position takes its enclosing one",
       [] { return main_with(block(on_line(4, while_(var("a"), block(ret(var("nope"))))))); }, 4},
      {"no positions at all", [] { return main_with(block(ret(var("x")))); }, 0},
      {"a duplicate input: the function's inputs",
       [] {
         // Only the span of the input declaration is set, so a result of 1 can't come from the
         // function or its body.
         auto f = fn("main", {"a", "a"}, block());
         f.node.io.span.start_line = 1;
         return program(std::move(f));
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = compile_with_metadata(c.program());
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().line(), c.line) << compiled.error().message();
  }
}

// A program without functions, and so without a main, is accepted and gives empty tables.
TEST(CompileTest, EmptyProgramCompilesToNothing) {
  auto compiled = compile_with_metadata(Program{});
  ASSERT_TRUE(compiled);
  EXPECT_TRUE(compiled->executable.functions.empty());
  EXPECT_TRUE(compiled->metadata.inputs.empty());
  EXPECT_TRUE(compiled->metadata.function_ids.empty());
}

// The program's own functions come first, main as f0 and notify as f1, and wrappers follow in the
// order their call sites are compiled.
TEST(CompileTest, WrappersFollowTheProgramFunctionsInCreationOrder) {
  auto compiled = compile_with_metadata(
      program(fn("main", {"x"},
                 block(action_stmt(acall("a", kwargs(kw("v", var("x"))), {retry(1)})),
                       action_stmt(acall("a", kwargs(kw("v", var("x"))), {retry(1)})))),
              fn("notify", {}, block(action_stmt(acall("b", {}, {timeout(3)}))))));
  ASSERT_TRUE(compiled) << compiled.error().message();
  const auto& functions = compiled->executable.functions;
  // Stops the test before the lookups below would index past the end.
  ASSERT_EQ(functions.size(), 5u);
  // main's two call sites get f2 and f3 (identical policies, two wrappers); notify's f4.
  EXPECT_EQ(functions[2].num_regs, 8u);  // one argument, one retry plan, no back-off
  EXPECT_EQ(functions[3].num_regs, 8u);
  // Five registers for the call, timer and results, plus three for raising ActionTimeout.
  EXPECT_EQ(functions[4].num_regs, 8u);  // no argument, timeout only
  // One entry per program function, by id; the three wrappers have none.
  EXPECT_EQ(compiled->metadata.inputs, (std::vector<std::vector<std::string>>{{"x"}, {}}));
  ASSERT_EQ(compiled->metadata.function_ids.size(), 2u);
  EXPECT_EQ(compiled->metadata.function_id("notify"), FunctionId{1});
}

// Fixes the register count of each wrapper shape. The call has three arguments, so each number
// below is 3 plus what the shape needs.
TEST(CompileTest, WrapperRegisterCounts) {
  const auto count = [](std::vector<vm_ast_old::PolicyBracket> policies) {
    auto compiled = compile_with_metadata(program(
        fn("main", {},
           block(action_stmt(acall("a", kwargs(kw("x", lit(1)), kw("y", lit(2)), kw("z", lit(3))),
                                   std::move(policies)))))));
    if (!compiled) {
      // ASSERT macros return without a value and can't be used in a lambda that returns a number,
      // so the failure is recorded by hand and 0 returned.
      ADD_FAILURE() << compiled.error().message();
      return std::uint64_t{0};
    }
    // main is function 0, so its only wrapper is function 1.
    return compiled->executable.functions.at(1).num_regs;
  };
  // A zero timeout leaves the plain call: 3 + 2 for promise and result.
  EXPECT_EQ(count({timeout(0)}), 5u);
  // 3 + 5 for the race + 3 for the raise.
  EXPECT_EQ(count({timeout(4)}), 11u);
  // 3 + 7: attempts, one, caught, promise, value, limit and below.
  EXPECT_EQ(count({retry(2)}), 10u);
  // The 10 of the plain retry, three for the timer's duration, handle and value, and three for the
  // raise.
  EXPECT_EQ(count({retry(2), timeout(4)}), 16u);
  EXPECT_EQ(count({retry(2, {"E"}, 0)}), 10u);  // a zero back-off sleeps not
  // 10 + 3: both plans sleep, but they share one set of back-off registers.
  EXPECT_EQ(count({retry(2, {"E"}, 1), retry(1, {"F"}, 2)}), 13u);
  // 16 as with retry and timeout above, plus the three back-off registers.
  EXPECT_EQ(count({retry(2, {"E"}, 1), timeout(4)}), 19u);
}

// B and C share the limit 5 and must stay in source order, ahead of A with its limit of 1,
// although A is written first.
TEST(CompileTest, RetryPlansAreOrderedByMaxRetriesStably) {
  auto compiled = compile_with_metadata(program(
      fn("main", {},
         block(action_stmt(acall("a", {}, {retry(1, {"A"}), retry(5, {"B"}), retry(5, {"C"})}))))));
  ASSERT_TRUE(compiled);
  // State 0 only sets the counters and jumps; state 1 is the loop, which opens by pushing the
  // handlers. Without arguments the counters are r0 and r1, which puts the caught exception in r2.
  const auto& loop_head = compiled->executable.functions.at(1).states.at(1).instructions.at(0);
  EXPECT_EQ(
      loop_head.debug(),
      "CoreSet(PushExceptionHandlers { handlers: ["
      "ExceptionHandler { handler_state: s2, exception_types: [\"B\"], exception_dst: Some(r2) }, "
      "ExceptionHandler { handler_state: s3, exception_types: [\"C\"], exception_dst: Some(r2) }, "
      "ExceptionHandler { handler_state: s4, exception_types: [\"A\"], exception_dst: Some(r2) }] "
      "})");
}

// The same rule that retry policies follow, here for try statements: the lone name gives an empty
// type list, and beside another name it stays an ordinary entry.
TEST(CompileTest, ExceptionIsACatchAllOnlyWhenItIsTheOnlyName) {
  auto compiled = compile_with_metadata(
      program(fn("main", {},
                 block(try_(block(), Handler{{"Exception"}, "e", block()},
                            Handler{{"Exception", "ValueError"}, {}, block()})))));
  ASSERT_TRUE(compiled);
  // main has no inputs, so `e` gets r0. The second clause binds no variable and therefore has no
  // destination.
  EXPECT_EQ(
      compiled->executable.functions.at(0).states.at(0).instructions.at(0).debug(),
      "CoreSet(PushExceptionHandlers { handlers: ["
      "ExceptionHandler { handler_state: s2, exception_types: [], exception_dst: Some(r0) }, "
      "ExceptionHandler { handler_state: s3, exception_types: [\"Exception\", \"ValueError\"], "
      "exception_dst: None }] })");
}

}  // namespace
}  // namespace trelvon::vm_compiler_for_ast_old
