// Golden listings: the exact states, instructions, register and function numbering the
// compiler produces for small programs where numbering matters.
#include <functional>

#include <gtest/gtest.h>

#include <trelvon/vm_compiler_for_ast_old/compile.hpp>

#include "ast_builder.hpp"
#include "listing.hpp"

namespace trelvon::vm_compiler_for_ast_old {
namespace {

using namespace trelvon::vm_ast_old::build;
using trelvon::vm_ast_old::BinaryOpKind;
using trelvon::vm_ast_old::GlobalFunction;

// One row of the table: a program and the full text it must compile to. The listing is compared as
// a whole, so a change in register reuse, state order or instruction choice fails the row even if
// the program would still behave the same.
struct GoldenCase {
  const char* name;
  // A function rather than a finished tree, so the program is built only when the loop reaches its
  // row, under that row's trace.
  std::function<vm_ast_old::Program()> program;
  const char* listing;  // starts with a newline
};

// Each row isolates one numbering or lowering decision. Read the listings with two rules in mind:
// a function's inputs take the first registers, and a released temporary is handed out again
// before a new register is opened, which is why the regs count is often smaller than the number of
// values computed.
TEST(GoldenListingTest, MatchesTheExpectedBytecode) {
  const std::vector<GoldenCase> cases = {
      {"empty body with two inputs",
       [] {
         // Inputs a and b hold r0 and r1 even though they are unused, so the None of the implicit
         // return lands in r2. A body that ends without a return still gets the LoadConst and
         // Return pair.
         return program(fn("main", {"a", "b"}, block()));
       },
       R"(
f0 regs=3
  s0:
    PureSet(LoadConst { dst: r2, value: None })
    CoreSet(Return { src: r2 })
)"},
      {"temporaries reused last released first",
       [] {
         // Both operands must stay live until Mul is emitted, so its result cannot reuse r3 and
         // opens r4. The statement then drops its temporaries, r3 before r4, and the None for the
         // implicit return takes r4, the last one released. With first-in reuse it would have been
         // r3.
         return program(
             fn("main", {"a", "b", "c"},
                block(expr_stmt(bin(BinaryOpKind::Mul, add(var("a"), var("b")), var("c"))))));
       },
       R"(
f0 regs=5
  s0:
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r3, a: r0, b: r1 } })
    PureSet(Binary { kind: Mul, op: BinaryOp { dst: r4, a: r3, b: r2 } })
    PureSet(LoadConst { dst: r4, value: None })
    CoreSet(Return { src: r4 })
)"},
      {"while loop",
       [] {
         // The condition gets its own state, s1, so that the body can jump back and test again.
         // The body writes c in place in r0, the very register JumpIf reads, and the next test
         // therefore sees false. A false condition does not jump at JumpIf and runs on to the Jump
         // to the exit state, s3.
         return program(
             fn("main", {"c"}, block(while_(var("c"), block(assign({"c"}, lit_b(false)))))));
       },
       R"(
f0 regs=2
  s0:
    CoreSet(Jump { target_state: s1 })
  s1:
    CoreSet(JumpIf { target_state: s2, cond: r0 })
    CoreSet(Jump { target_state: s3 })
  s2:
    PureSet(LoadConst { dst: r0, value: Bool(false) })
    CoreSet(Jump { target_state: s1 })
  s3:
    PureSet(LoadConst { dst: r1, value: None })
    CoreSet(Return { src: r1 })
)"},
      {"if elif else",
       [] {
         // The join state is reserved first and so becomes s1, ahead of the branch bodies s2 and
         // s3. Both tests run in s0 in source order, and the else body follows them there without
         // a state of its own. All three branches write x to the same register, r2, which lets the
         // join return r2 without a copy.
         return program(fn("main", {"a", "b"},
                           block(if_(var("a"), block(assign({"x"}, lit(1))),
                                     elifs(Elif{var("b"), block(assign({"x"}, lit(2)))}),
                                     block(assign({"x"}, lit(3)))),
                                 ret(var("x")))));
       },
       R"(
f0 regs=3
  s0:
    CoreSet(JumpIf { target_state: s2, cond: r0 })
    CoreSet(JumpIf { target_state: s3, cond: r1 })
    PureSet(LoadConst { dst: r2, value: Int(3) })
    CoreSet(Jump { target_state: s1 })
  s1:
    CoreSet(Return { src: r2 })
  s2:
    PureSet(LoadConst { dst: r2, value: Int(1) })
    CoreSet(Jump { target_state: s1 })
  s3:
    PureSet(LoadConst { dst: r2, value: Int(2) })
    CoreSet(Jump { target_state: s1 })
)"},
      {"break and continue inside try inside while",
       [] {
         // The break leaves the try body, so it pops the handler group before jumping to the loop
         // exit s3. The continue sits in the handler, where the listing has no pop, and goes
         // straight to the condition in s1. State s4, the continuation after the try, stays empty
         // because neither the body nor the handler falls through. Catching "Exception" becomes an
         // empty type list, and e has its own register, r1.
         return program(fn(
             "main", {},
             block(while_(lit_b(true),
                          block(try_(block(brk()), Handler{{"Exception"}, "e", block(cont())}))))));
       },
       R"(
f0 regs=2
  s0:
    CoreSet(Jump { target_state: s1 })
  s1:
    PureSet(LoadConst { dst: r0, value: Bool(true) })
    CoreSet(JumpIf { target_state: s2, cond: r0 })
    CoreSet(Jump { target_state: s3 })
  s2:
    CoreSet(PushExceptionHandlers { handlers: [ExceptionHandler { handler_state: s5, exception_types: [], exception_dst: Some(r1) }] })
    CoreSet(PopExceptionHandlers { count: 1 })
    CoreSet(Jump { target_state: s3 })
  s3:
    PureSet(LoadConst { dst: r0, value: None })
    CoreSet(Return { src: r0 })
  s4:
  s5:
    CoreSet(Jump { target_state: s1 })
)"},
      {"destructuring its own source",
       [] {
         // The source list is copied to r2 first because target a lives in r0, the source's own
         // register. Without the copy the first Index would overwrite the list, and the second
         // would index into its first element. The length is compared with 2 before any target is
         // written, so a mismatch raises ValueError with both variables untouched.
         return program(fn("main", {"a"}, block(assign({"a", "b"}, var("a")), ret(var("b")))));
       },
       R"(
f0 regs=11
  s0:
    PureSet(Copy { dst: r2, src: r0 })
    PureSet(Length { dst: r3, src: r2 })
    PureSet(LoadConst { dst: r4, value: Int(2) })
    PureSet(Binary { kind: Eq, op: BinaryOp { dst: r5, a: r3, b: r4 } })
    CoreSet(JumpIf { target_state: s1, cond: r5 })
    PureSet(LoadConst { dst: r6, value: String("ValueError") })
    PureSet(LoadConst { dst: r7, value: None })
    PureSet(MakeException { dst: r8, type_id: r6, details: r7 })
    CoreSet(Raise { src: r8 })
  s1:
    PureSet(LoadConst { dst: r9, value: Int(0) })
    PureSet(Index { dst: r0, object: r2, index: r9 })
    PureSet(LoadConst { dst: r10, value: Int(1) })
    PureSet(Index { dst: r1, object: r2, index: r10 })
    CoreSet(Return { src: r1 })
)"},
      {"keyword arguments in input order",
       [] {
         // Arguments are evaluated in the order written, y into r1 and then x into r2, but the
         // call lists them in the callee's input order x, y, hence [r2, r1]. The destination r0 is
         // taken before the arguments. It first receives what Call produces and is then
         // overwritten by Await with the settled value.
         return program(
             fn("main", {}, block(ret(call("f", {}, kwargs(kw("y", lit(1)), kw("x", lit(2))))))),
             fn("f", {"x", "y"}, block(ret(var("x")))));
       },
       R"(
f0 regs=3
  s0:
    PureSet(LoadConst { dst: r1, value: Int(1) })
    PureSet(LoadConst { dst: r2, value: Int(2) })
    CoreSet(Call { dst: r0, function_id: f1, args: [r2, r1] })
    CoreSet(Await { dst: r0, src: r0, resume: s1 })
  s1:
    CoreSet(Return { src: r0 })
f1 regs=2
  s0:
    CoreSet(Return { src: r0 })
)"},
      {"action call and sleep",
       [] {
         // Both effects end their state and name a resume state, and the Await that follows names
         // another, so two statements produce five states. The argument travels as a register,
         // while its name goes into call_args at the same position. The second statement reuses r0
         // and r1. A sleep written in the program is emitted with unskippable false, unlike the
         // timers of timeouts.
         return program(
             fn("main", {},
                block(action_stmt(acall("fetch", kwargs(kw("url", lit_s("u"))))), sleep(lit(5)))));
       },
       R"(
f0 regs=2
  s0:
    PureSet(LoadConst { dst: r1, value: String("u") })
    ExtCallSet(ActionCall { dst: r0, action_ref: ActionRef { action_name: "fetch", module_name: None, call_args: ["url"] }, args: [r1], resume: s1 })
  s1:
    CoreSet(Await { dst: r0, src: r0, resume: s2 })
  s2:
    PureSet(LoadConst { dst: r1, value: Int(5) })
    ExtCallSet(Sleep { dst: r0, duration: r1, resume: s3, unskippable: false })
  s3:
    CoreSet(Await { dst: r0, src: r0, resume: s4 })
  s4:
    PureSet(LoadConst { dst: r0, value: None })
    CoreSet(Return { src: r0 })
)"},
      {"wrapper shape 1: zero timeout",
       [] {
         // An action with policies becomes a plain Call to an added function, here f1, which takes
         // the action's arguments as its inputs. A timeout of 0 starts no timer, so the wrapper
         // only starts the action, awaits it and returns the result. The wrapper is still
         // generated, although the policy adds nothing to its body.
         return program(
             fn("main", {}, block(action_stmt(acall("a", kwargs(kw("x", lit(1))), {timeout(0)})))));
       },
       R"(
f0 regs=2
  s0:
    PureSet(LoadConst { dst: r1, value: Int(1) })
    CoreSet(Call { dst: r0, function_id: f1, args: [r1] })
    CoreSet(Await { dst: r0, src: r0, resume: s1 })
  s1:
    PureSet(LoadConst { dst: r0, value: None })
    CoreSet(Return { src: r0 })
f1 regs=3
  s0:
    ExtCallSet(ActionCall { dst: r1, action_ref: ActionRef { action_name: "a", module_name: None, call_args: ["x"] }, args: [r0], resume: s1 })
  s1:
    CoreSet(Await { dst: r2, src: r1, resume: s2 })
  s2:
    CoreSet(Return { src: r2 })
)"},
      {"wrapper shape 2: smallest timeout",
       [] {
         // Of the two timeouts, 30 and 10, only the smaller reaches the wrapper. The action is
         // started before the timer, and Select then waits on both promises, r1 and r3. If the
         // action's arm is taken, s3 returns its value; if the timer's arm is taken, s4 builds an
         // ActionTimeout exception with None as details and raises it. The timer is unskippable.
         return program(fn(
             "main", {},
             block(action_stmt(acall("a", kwargs(kw("x", lit(1))), {timeout(30), timeout(10)})))));
       },
       R"(
f0 regs=2
  s0:
    PureSet(LoadConst { dst: r1, value: Int(1) })
    CoreSet(Call { dst: r0, function_id: f1, args: [r1] })
    CoreSet(Await { dst: r0, src: r0, resume: s1 })
  s1:
    PureSet(LoadConst { dst: r0, value: None })
    CoreSet(Return { src: r0 })
f1 regs=9
  s0:
    ExtCallSet(ActionCall { dst: r1, action_ref: ActionRef { action_name: "a", module_name: None, call_args: ["x"] }, args: [r0], resume: s1 })
  s1:
    PureSet(LoadConst { dst: r2, value: Int(10) })
    ExtCallSet(Sleep { dst: r3, duration: r2, resume: s2, unskippable: true })
  s2:
    CoreSet(Select { arms: [SelectArm { src: r1, dst: r4, resume: s3 }, SelectArm { src: r3, dst: r5, resume: s4 }] })
  s3:
    CoreSet(Return { src: r4 })
  s4:
    PureSet(LoadConst { dst: r6, value: String("ActionTimeout") })
    PureSet(LoadConst { dst: r7, value: None })
    PureSet(MakeException { dst: r8, type_id: r6, details: r7 })
    CoreSet(Raise { src: r8 })
)"},
      {"wrapper shape 3: sorted plans, shared back-off registers",
       [] {
         // The plans come out in the opposite order to the source: the catch-all with limit 5 is
         // s2 and ValueError with limit 1 is s3. They share the attempt counter r3, the caught
         // exception r5 and the scratch registers r8 and r9. The counter starts at 0 and is
         // compared before it is raised, so limit 5 allows retries at 0 to 4. Only the plan with a
         // back-off sleeps, in s4; the other goes from s5 straight to the next attempt in s1.
         return program(fn(
             "main", {},
             block(action_stmt(acall("a", kwargs(kw("x", lit(1)), kw("y", lit(2)), kw("z", lit(3))),
                                     {retry(1, {"ValueError"}), retry(5, {"Exception"}, 2)})))));
       },
       R"(
f0 regs=4
  s0:
    PureSet(LoadConst { dst: r1, value: Int(1) })
    PureSet(LoadConst { dst: r2, value: Int(2) })
    PureSet(LoadConst { dst: r3, value: Int(3) })
    CoreSet(Call { dst: r0, function_id: f1, args: [r1, r2, r3] })
    CoreSet(Await { dst: r0, src: r0, resume: s1 })
  s1:
    PureSet(LoadConst { dst: r0, value: None })
    CoreSet(Return { src: r0 })
f1 regs=13
  s0:
    PureSet(LoadConst { dst: r3, value: Int(0) })
    PureSet(LoadConst { dst: r4, value: Int(1) })
    CoreSet(Jump { target_state: s1 })
  s1:
    CoreSet(PushExceptionHandlers { handlers: [ExceptionHandler { handler_state: s2, exception_types: [], exception_dst: Some(r5) }, ExceptionHandler { handler_state: s3, exception_types: ["ValueError"], exception_dst: Some(r5) }] })
    ExtCallSet(ActionCall { dst: r6, action_ref: ActionRef { action_name: "a", module_name: None, call_args: ["x", "y", "z"] }, args: [r0, r1, r2], resume: s6 })
  s2:
    PureSet(LoadConst { dst: r8, value: Int(5) })
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r9, a: r3, b: r8 } })
    CoreSet(JumpIf { target_state: s4, cond: r9 })
    CoreSet(Raise { src: r5 })
  s3:
    PureSet(LoadConst { dst: r8, value: Int(1) })
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r9, a: r3, b: r8 } })
    CoreSet(JumpIf { target_state: s5, cond: r9 })
    CoreSet(Raise { src: r5 })
  s4:
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r3, a: r3, b: r4 } })
    PureSet(LoadConst { dst: r10, value: Int(2) })
    ExtCallSet(Sleep { dst: r11, duration: r10, resume: s8, unskippable: false })
  s5:
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r3, a: r3, b: r4 } })
    CoreSet(Jump { target_state: s1 })
  s6:
    CoreSet(Await { dst: r7, src: r6, resume: s7 })
  s7:
    CoreSet(PopExceptionHandlers { count: 1 })
    CoreSet(Return { src: r7 })
  s8:
    CoreSet(Await { dst: r12, src: r11, resume: s9 })
  s9:
    CoreSet(Jump { target_state: s1 })
)"},
      {"wrapper shape 4: timeout retried",
       [] {
         // A timeout that the plan covers is not raised and caught; the timer arm s7 makes the
         // retry decision itself. It pops the handler group, tests the same counter r0 against 2
         // and joins the handler's path at s3. Once retries run out it raises a new ActionTimeout,
         // and since the group is already popped the wrapper's own handler cannot catch it. An
         // ActionTimeout raised by the action itself goes through s2 instead. The success path
         // pops the group before returning.
         return program(
             fn("main", {},
                block(action_stmt(acall("a", {}, {retry(2, {"ActionTimeout"}), timeout(7)})))));
       },
       R"(
f0 regs=1
  s0:
    CoreSet(Call { dst: r0, function_id: f1, args: [] })
    CoreSet(Await { dst: r0, src: r0, resume: s1 })
  s1:
    PureSet(LoadConst { dst: r0, value: None })
    CoreSet(Return { src: r0 })
f1 regs=13
  s0:
    PureSet(LoadConst { dst: r0, value: Int(0) })
    PureSet(LoadConst { dst: r1, value: Int(1) })
    CoreSet(Jump { target_state: s1 })
  s1:
    CoreSet(PushExceptionHandlers { handlers: [ExceptionHandler { handler_state: s2, exception_types: ["ActionTimeout"], exception_dst: Some(r2) }] })
    ExtCallSet(ActionCall { dst: r3, action_ref: ActionRef { action_name: "a", module_name: None, call_args: [] }, args: [], resume: s4 })
  s2:
    PureSet(LoadConst { dst: r8, value: Int(2) })
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r9, a: r0, b: r8 } })
    CoreSet(JumpIf { target_state: s3, cond: r9 })
    CoreSet(Raise { src: r2 })
  s3:
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r0, a: r0, b: r1 } })
    CoreSet(Jump { target_state: s1 })
  s4:
    PureSet(LoadConst { dst: r4, value: Int(7) })
    ExtCallSet(Sleep { dst: r5, duration: r4, resume: s6, unskippable: true })
  s5:
    CoreSet(PopExceptionHandlers { count: 1 })
    CoreSet(Return { src: r6 })
  s6:
    CoreSet(Select { arms: [SelectArm { src: r3, dst: r6, resume: s5 }, SelectArm { src: r5, dst: r7, resume: s7 }] })
  s7:
    CoreSet(PopExceptionHandlers { count: 1 })
    PureSet(LoadConst { dst: r8, value: Int(2) })
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r9, a: r0, b: r8 } })
    CoreSet(JumpIf { target_state: s3, cond: r9 })
    PureSet(LoadConst { dst: r10, value: String("ActionTimeout") })
    PureSet(LoadConst { dst: r11, value: None })
    PureSet(MakeException { dst: r12, type_id: r10, details: r11 })
    CoreSet(Raise { src: r12 })
)"},
      {"parallel block and assignments",
       [] {
         // All calls of a group are started before the first Await, so f and g overlap. ActionCall
         // needs a resume state, but Call does not end its state. In the second statement the two
         // calls land in r1 and then r0, because r1 was released last; a and b still receive their
         // results in call order. With a single target the results are wrapped in a list, even
         // when there is only one call, so l holds a one-element list.
         return program(fn("main", {},
                           block(parallel_block(calls(fcall("f"), acall("g"))),
                                 assign({"a", "b"}, parallel(calls(fcall("f"), fcall("f")))),
                                 assign({"l"}, parallel(calls(acall("g")))), ret(var("l")))),
                        fn("f", {}, block()));
       },
       R"(
f0 regs=5
  s0:
    CoreSet(Call { dst: r0, function_id: f1, args: [] })
    ExtCallSet(ActionCall { dst: r1, action_ref: ActionRef { action_name: "g", module_name: None, call_args: [] }, args: [], resume: s1 })
  s1:
    CoreSet(Await { dst: r0, src: r0, resume: s2 })
  s2:
    CoreSet(Await { dst: r1, src: r1, resume: s3 })
  s3:
    CoreSet(Call { dst: r1, function_id: f1, args: [] })
    CoreSet(Call { dst: r0, function_id: f1, args: [] })
    CoreSet(Await { dst: r2, src: r1, resume: s4 })
  s4:
    CoreSet(Await { dst: r3, src: r0, resume: s5 })
  s5:
    ExtCallSet(ActionCall { dst: r0, action_ref: ActionRef { action_name: "g", module_name: None, call_args: [] }, args: [], resume: s6 })
  s6:
    CoreSet(Await { dst: r0, src: r0, resume: s7 })
  s7:
    PureSet(MakeList { dst: r4, items: [r0] })
    CoreSet(Return { src: r4 })
f1 regs=1
  s0:
    PureSet(LoadConst { dst: r0, value: None })
    CoreSet(Return { src: r0 })
)"},
      {"for over range",
       [] {
         // With no step argument the direction is known, so a single Lt test is enough. The loop
         // counts in r0 and copies the value to i in r3, which keeps an assignment to i in the
         // body from disturbing the count. Advancing has its own state, s3, separate from the
         // body. The body's bare use of i emits no instruction.
         return program(fn("main", {},
                           block(for_({"i"}, global(GlobalFunction::Range, exprs(lit(3))),
                                      block(expr_stmt(var("i")))))));
       },
       R"(
f0 regs=4
  s0:
    PureSet(LoadConst { dst: r0, value: Int(0) })
    PureSet(LoadConst { dst: r1, value: Int(3) })
    CoreSet(Jump { target_state: s1 })
  s1:
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r2, a: r0, b: r1 } })
    CoreSet(JumpIf { target_state: s2, cond: r2 })
    CoreSet(Jump { target_state: s4 })
  s2:
    PureSet(Copy { dst: r3, src: r0 })
    CoreSet(Jump { target_state: s3 })
  s3:
    PureSet(LoadConst { dst: r2, value: Int(1) })
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r0, a: r0, b: r2 } })
    CoreSet(Jump { target_state: s1 })
  s4:
    PureSet(LoadConst { dst: r2, value: None })
    CoreSet(Return { src: r2 })
)"},
      {"for over enumerate of a stepped range",
       [] {
         // A written step is tested at run time on every pass: s3 sends a positive step to the Lt
         // test in s1, a negative one to the Gt test in s2, and zero to the exit, so a zero step
         // gives no passes rather than an endless loop. The enumerate index r3 advances by 1 while
         // the value r0 advances by the step. Here the pairs (k, i) are (0, 3), (1, 2) and (2, 1);
         // then 0 > 0 fails and the loop ends.
         return program(fn("main", {},
                           block(for_({"k", "i"},
                                      global(GlobalFunction::Enumerate,
                                             exprs(global(GlobalFunction::Range,
                                                          exprs(lit(3), lit(0), lit(-1))))),
                                      block()))));
       },
       R"(
f0 regs=10
  s0:
    PureSet(LoadConst { dst: r0, value: Int(3) })
    PureSet(LoadConst { dst: r1, value: Int(0) })
    PureSet(LoadConst { dst: r2, value: Int(-1) })
    PureSet(LoadConst { dst: r3, value: Int(0) })
    CoreSet(Jump { target_state: s3 })
  s1:
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r7, a: r0, b: r1 } })
    CoreSet(JumpIf { target_state: s4, cond: r7 })
    CoreSet(Jump { target_state: s6 })
  s2:
    PureSet(Binary { kind: Gt, op: BinaryOp { dst: r7, a: r0, b: r1 } })
    CoreSet(JumpIf { target_state: s4, cond: r7 })
    CoreSet(Jump { target_state: s6 })
  s3:
    PureSet(LoadConst { dst: r4, value: Int(0) })
    PureSet(Binary { kind: Gt, op: BinaryOp { dst: r5, a: r2, b: r4 } })
    CoreSet(JumpIf { target_state: s1, cond: r5 })
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r6, a: r2, b: r4 } })
    CoreSet(JumpIf { target_state: s2, cond: r6 })
    CoreSet(Jump { target_state: s6 })
  s4:
    PureSet(Copy { dst: r8, src: r3 })
    PureSet(Copy { dst: r9, src: r0 })
    CoreSet(Jump { target_state: s5 })
  s5:
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r0, a: r0, b: r2 } })
    PureSet(LoadConst { dst: r4, value: Int(1) })
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r3, a: r3, b: r4 } })
    CoreSet(Jump { target_state: s3 })
  s6:
    PureSet(LoadConst { dst: r4, value: None })
    CoreSet(Return { src: r4 })
)"},
      {"for over a list with two targets",
       [] {
         // The list is copied to r1 and its length read once, so assigning to xs inside the body
         // would change neither what is iterated nor how often. Each element is loaded into r4 and
         // its parts 0 and 1 are indexed into a and b, with r5 reused for both index constants.
         // The break jumps to the exit s4. The advance state s3 is still emitted, though no jump
         // reaches it here.
         return program(fn("main", {"xs"}, block(for_({"a", "b"}, var("xs"), block(brk())))));
       },
       R"(
f0 regs=8
  s0:
    PureSet(Copy { dst: r1, src: r0 })
    PureSet(LoadConst { dst: r2, value: Int(0) })
    PureSet(Length { dst: r3, src: r1 })
    CoreSet(Jump { target_state: s1 })
  s1:
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r4, a: r2, b: r3 } })
    CoreSet(JumpIf { target_state: s2, cond: r4 })
    CoreSet(Jump { target_state: s4 })
  s2:
    PureSet(Index { dst: r4, object: r1, index: r2 })
    PureSet(LoadConst { dst: r5, value: Int(0) })
    PureSet(Index { dst: r6, object: r4, index: r5 })
    PureSet(LoadConst { dst: r5, value: Int(1) })
    PureSet(Index { dst: r7, object: r4, index: r5 })
    CoreSet(Jump { target_state: s4 })
  s3:
    PureSet(LoadConst { dst: r4, value: Int(1) })
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r2, a: r2, b: r4 } })
    CoreSet(Jump { target_state: s1 })
  s4:
    PureSet(LoadConst { dst: r4, value: None })
    CoreSet(Return { src: r4 })
)"},
      {"range assigned to a variable",
       [] {
         // Used as a value, a range is expanded into a real list by a loop that appends each
         // counter value. The list grows in r1, and x in r0 is written only after the loop has
         // finished, so x never names a half-built list. The counter r2 is appended directly,
         // since there is no loop variable to copy it to.
         return program(
             fn("main", {}, block(assign({"x"}, global(GlobalFunction::Range, exprs(lit(3)))))));
       },
       R"(
f0 regs=5
  s0:
    PureSet(MakeList { dst: r1, items: [] })
    PureSet(LoadConst { dst: r2, value: Int(0) })
    PureSet(LoadConst { dst: r3, value: Int(3) })
    CoreSet(Jump { target_state: s1 })
  s1:
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r4, a: r2, b: r3 } })
    CoreSet(JumpIf { target_state: s2, cond: r4 })
    CoreSet(Jump { target_state: s4 })
  s2:
    PureSet(ListAppend { dst: r1, list: r1, item: r2 })
    CoreSet(Jump { target_state: s3 })
  s3:
    PureSet(LoadConst { dst: r4, value: Int(1) })
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r2, a: r2, b: r4 } })
    CoreSet(Jump { target_state: s1 })
  s4:
    PureSet(Copy { dst: r0, src: r1 })
    PureSet(LoadConst { dst: r4, value: None })
    CoreSet(Return { src: r4 })
)"},
      {"spread over a variable",
       [] {
         // A spread is two loops. The first, s1 to s5, starts a call per element and collects the
         // promises in r3; the second, s6 to s10, awaits them in the same order and appends the
         // results to r2. Awaiting inside the first loop would run the calls one after another.
         // The index r4 is reset to 0 between the loops and the length r5 is reused. The element x
         // is only the temporary r6, so no local is declared for it, and r receives the list at
         // the end.
         return program(
             fn("main", {"xs"},
                block(assign({"r"}, spread(var("xs"), "x", acall("g", kwargs(kw("v", var("x")))))),
                      ret(var("r")))));
       },
       R"(
f0 regs=8
  s0:
    PureSet(MakeList { dst: r2, items: [] })
    PureSet(MakeList { dst: r3, items: [] })
    PureSet(LoadConst { dst: r4, value: Int(0) })
    PureSet(Length { dst: r5, src: r0 })
    CoreSet(Jump { target_state: s1 })
  s1:
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r6, a: r4, b: r5 } })
    CoreSet(JumpIf { target_state: s2, cond: r6 })
    CoreSet(Jump { target_state: s4 })
  s2:
    PureSet(Index { dst: r6, object: r0, index: r4 })
    ExtCallSet(ActionCall { dst: r7, action_ref: ActionRef { action_name: "g", module_name: None, call_args: ["v"] }, args: [r6], resume: s5 })
  s3:
    PureSet(LoadConst { dst: r6, value: Int(1) })
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r4, a: r4, b: r6 } })
    CoreSet(Jump { target_state: s1 })
  s4:
    PureSet(LoadConst { dst: r4, value: Int(0) })
    CoreSet(Jump { target_state: s6 })
  s5:
    PureSet(ListAppend { dst: r3, list: r3, item: r7 })
    CoreSet(Jump { target_state: s3 })
  s6:
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r6, a: r4, b: r5 } })
    CoreSet(JumpIf { target_state: s7, cond: r6 })
    CoreSet(Jump { target_state: s9 })
  s7:
    PureSet(Index { dst: r6, object: r3, index: r4 })
    CoreSet(Await { dst: r6, src: r6, resume: s10 })
  s8:
    PureSet(LoadConst { dst: r6, value: Int(1) })
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r4, a: r4, b: r6 } })
    CoreSet(Jump { target_state: s6 })
  s9:
    PureSet(Copy { dst: r1, src: r2 })
    CoreSet(Return { src: r1 })
  s10:
    PureSet(ListAppend { dst: r2, list: r2, item: r6 })
    CoreSet(Jump { target_state: s8 })
)"},
      {"spread statement over a range",
       [] {
         // As a statement the spread keeps only the promise list r0; s10 drops each awaited value
         // and moves on. The range counter r1 serves directly as x. A range leaves no element
         // count behind, so the second loop takes its bound from the length of the promise list
         // and counts in a new index register, r4.
         return program(fn("main", {},
                           block(spread_action(global(GlobalFunction::Range, exprs(lit(3))), "x",
                                               acall("g", kwargs(kw("v", var("x"))))))));
       },
       R"(
f0 regs=6
  s0:
    PureSet(MakeList { dst: r0, items: [] })
    PureSet(LoadConst { dst: r1, value: Int(0) })
    PureSet(LoadConst { dst: r2, value: Int(3) })
    CoreSet(Jump { target_state: s1 })
  s1:
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r3, a: r1, b: r2 } })
    CoreSet(JumpIf { target_state: s2, cond: r3 })
    CoreSet(Jump { target_state: s4 })
  s2:
    ExtCallSet(ActionCall { dst: r3, action_ref: ActionRef { action_name: "g", module_name: None, call_args: ["v"] }, args: [r1], resume: s5 })
  s3:
    PureSet(LoadConst { dst: r3, value: Int(1) })
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r1, a: r1, b: r3 } })
    CoreSet(Jump { target_state: s1 })
  s4:
    PureSet(LoadConst { dst: r4, value: Int(0) })
    PureSet(Length { dst: r5, src: r0 })
    CoreSet(Jump { target_state: s6 })
  s5:
    PureSet(ListAppend { dst: r0, list: r0, item: r3 })
    CoreSet(Jump { target_state: s3 })
  s6:
    PureSet(Binary { kind: Lt, op: BinaryOp { dst: r3, a: r4, b: r5 } })
    CoreSet(JumpIf { target_state: s7, cond: r3 })
    CoreSet(Jump { target_state: s9 })
  s7:
    PureSet(Index { dst: r3, object: r0, index: r4 })
    CoreSet(Await { dst: r3, src: r3, resume: s10 })
  s8:
    PureSet(LoadConst { dst: r3, value: Int(1) })
    PureSet(Binary { kind: Add, op: BinaryOp { dst: r4, a: r4, b: r3 } })
    CoreSet(Jump { target_state: s6 })
  s9:
    PureSet(LoadConst { dst: r3, value: None })
    CoreSet(Return { src: r3 })
  s10:
    CoreSet(Jump { target_state: s8 })
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = compile_with_metadata(c.program());
    // A program that fails to compile ends the whole test here, because ASSERT returns from it; a
    // listing that differs below is only recorded and the remaining rows still run.
    ASSERT_TRUE(compiled) << compiled.error().message();
    // Each raw string begins with the line break after its opening parenthesis, so the same break
    // is put in front of the actual listing.
    EXPECT_EQ("\n" + testing::listing(compiled->executable), c.listing);
  }
}

}  // namespace
}  // namespace trelvon::vm_compiler_for_ast_old
