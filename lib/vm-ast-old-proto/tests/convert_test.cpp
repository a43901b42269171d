/*
 * Exercises `convert` from both sides: messages that must arrive intact in the compiler's tree,
 * and messages that must be refused with one exact error text. Inputs are built in memory through
 * protobuf's mutable accessors and handed to `convert`, whose result is tested for success before
 * the tree or the error is read. Statement and expression refusals sit in one table of
 * single-statement programs; missing function parts have a test of their own, because the shared
 * builder already supplies `io` and a body. Since texts are compared whole, both the wording and
 * the field reported first are pinned.
 */
#include <trelvon/vm_ast_old_proto/convert.hpp>

#include <functional>

#include <gtest/gtest.h>

#include <trelvon/proto/ast.pb.h>

namespace trelvon::vm_ast_old_proto {
namespace {

namespace pb = trelvon::ast;
namespace va = trelvon::vm_ast_old;

// A program of one function `main` with a body, into which a case puts one statement.
pb::Program program_with(const std::function<void(pb::Statement&)>& fill) {
  pb::Program p;
  auto* f = p.add_functions();
  f->set_name("main");
  // Touching the accessor marks `io` as present although it stays empty; without it even a valid
  // statement would be refused for `FunctionDef.io`.
  f->mutable_io();
  // The callback receives a fresh statement with no kind selected, so whatever it leaves untouched
  // is what `convert` finds missing.
  fill(*f->mutable_body()->add_statements());
  return p;
}

// Smallest expression that converts: the cases put it into a required slot so that checking moves
// on to the next field.
pb::Expr int_expr(std::int64_t v) {
  pb::Expr e;
  e.mutable_literal()->set_int_value(v);
  return e;
}

TEST(ConvertTest, CopiesNamesSpansAndStructure) {
  pb::Program p;
  auto* f = p.add_functions();
  f->set_name("main");
  f->mutable_io()->add_inputs("x");
  f->mutable_io()->add_outputs("y");
  auto* span = f->mutable_span();
  span->set_start_line(1);
  span->set_start_col(2);
  span->set_end_line(3);
  span->set_end_col(4);
  auto* st = f->mutable_body()->add_statements();
  // Only one of the four numbers is set; the others keep protobuf's default of zero.
  st->mutable_span()->set_start_line(7);
  auto* a = st->mutable_assignment();
  a->add_targets("z");
  auto* bin = a->mutable_value()->mutable_binary_op();
  bin->mutable_left()->mutable_variable()->set_name("x");
  bin->set_op(pb::BINARY_OPERATOR_NOT_IN);
  *bin->mutable_right() = int_expr(5);
  auto* call = f->mutable_body()->add_statements()->mutable_action_call();
  call->set_action_name("fetch");
  // Setting the empty string still counts as setting the field, which the `module_name`
  // expectation below tells apart from an absent name.
  call->set_module_name("");
  // No backoff is given here, so the converted policy must hold an empty optional rather than a
  // zero duration.
  call->add_policies()->mutable_retry_policy()->set_max_retries(3);

  auto converted = convert(std::move(p));
  // The streamed message is evaluated only when the assertion fails, so `error()` is not called on
  // a successful result.
  ASSERT_TRUE(converted) << converted.error().message();
  ASSERT_EQ(converted->functions.size(), 1u);
  const auto& def = converted->functions[0];
  EXPECT_EQ(def.node.name, "main");
  // Four different numbers reveal any swapped pair of fields. The extra parentheses keep the macro
  // from splitting the braced list at its commas.
  EXPECT_EQ(def.span, (va::Span{1, 2, 3, 4}));
  EXPECT_EQ(def.node.io.node.inputs, std::vector<std::string>{"x"});
  EXPECT_EQ(def.node.io.node.outputs, std::vector<std::string>{"y"});
  // The input never set a span on `io`, and that converts to four zeros instead of an error.
  EXPECT_EQ(def.node.io.span, va::Span{});
  ASSERT_EQ(def.node.body.node.statements.size(), 2u);
  const auto& first = def.node.body.node.statements[0];
  EXPECT_EQ(first.span.start_line, 7u);
  // `std::get` throws when another alternative is held, so a wrong statement kind fails the test
  // here.
  const auto& assignment = std::get<va::Assignment>(first.node.kind);
  EXPECT_EQ(assignment.targets, std::vector<std::string>{"z"});
  const auto& op = std::get<va::BinaryOp>(assignment.value.node.kind);
  EXPECT_EQ(op.op, va::BinaryOpKind::NotIn);
  EXPECT_EQ(std::get<va::Variable>(op.left->node.kind).name, "x");
  // The repeated `.value` is needed because `Literal` wraps a `LiteralValue`, which in turn holds
  // the variant.
  EXPECT_EQ(std::get<std::int64_t>(std::get<va::Literal>(op.right->node.kind).value.value), 5);
  const auto& action = std::get<va::ActionCall>(def.node.body.node.statements[1].node.kind);
  EXPECT_EQ(action.module_name, std::optional<std::string>(""));
  ASSERT_EQ(action.policies.size(), 1u);
  const auto& retry = std::get<va::RetryPolicy>(action.policies[0].kind);
  EXPECT_EQ(retry.max_retries, 3u);
  EXPECT_FALSE(retry.backoff.has_value());
}

TEST(ConvertTest, EmptyProgramAndNoneLiteral) {
  // A program without functions is valid input and gives an empty list.
  auto empty = convert(pb::Program{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->functions.empty());

  auto p = program_with([](pb::Statement& s) {
    // Selecting the none case is what counts, not its boolean: even `false` must convert to
    // `None`.
    s.mutable_expr_stmt()->mutable_expr()->mutable_literal()->set_is_none(false);
  });
  auto converted = convert(std::move(p));
  ASSERT_TRUE(converted);
  const auto& stmt =
      std::get<va::ExprStmt>(converted->functions[0].node.body.node.statements[0].node.kind);
  EXPECT_TRUE(std::holds_alternative<va::LiteralValue::None>(
      std::get<va::Literal>(stmt.expr.node.kind).value.value));
}

struct ErrorCase {
  const char* name;
  std::function<void(pb::Statement&)> fill;
  const char* message;
};

// Order is pinned by cases holding two faults at once, where the expected text names the one met
// first. A conditional with an empty elif and no if branch reports `ElifBranch.condition`, and a
// try with an empty handler and no try block reports `ExceptHandler.block_body`. Reordering checks
// in the converter therefore breaks these cases even if every check remains.
TEST(ConvertTest, ReportsTheFirstViolationInTraversalOrder) {
  const std::vector<ErrorCase> cases = {
      {"statement without kind", [](pb::Statement& s) { s.mutable_span(); },
       "trelvon_proto::ast missing required field `Statement.kind`"},
      {"expr without kind",
       [](pb::Statement& s) { s.mutable_expr_stmt()->mutable_expr()->mutable_span(); },
       "trelvon_proto::ast missing required field `Expr.kind`"},
      {"binary op: left before operator",
       [](pb::Statement& s) { s.mutable_expr_stmt()->mutable_expr()->mutable_binary_op(); },
       "trelvon_proto::ast missing required field `BinaryOp.left`"},
      {"binary op: invalid operator before right",
       [](pb::Statement& s) {
         // The left side is filled and the right side left out, so the operator's error must win
         // over `BinaryOp.right`.
         auto* b = s.mutable_expr_stmt()->mutable_expr()->mutable_binary_op();
         *b->mutable_left() = int_expr(1);
         b->set_op(static_cast<pb::BinaryOperator>(7));
       },
       "trelvon_proto::ast contains invalid value `7` for enum `BinaryOperator`"},
      {"binary op: unspecified operator",
       [](pb::Statement& s) {
         // The operator is never set and reads as the enum's default, which has its own
         // "unspecified" text instead of the "invalid value" one.
         auto* b = s.mutable_expr_stmt()->mutable_expr()->mutable_binary_op();
         *b->mutable_left() = int_expr(1);
       },
       "trelvon_proto::ast contains unspecified value for required enum `BinaryOperator`"},
      {"binary op: negative operator",
       [](pb::Statement& s) {
         auto* b = s.mutable_expr_stmt()->mutable_expr()->mutable_binary_op();
         *b->mutable_left() = int_expr(1);
         // The number must be printed signed, as `-1`, not wrapped to a large unsigned value.
         b->set_op(static_cast<pb::BinaryOperator>(-1));
       },
       "trelvon_proto::ast contains invalid value `-1` for enum `BinaryOperator`"},
      {"unary op: operator before operand",
       [](pb::Statement& s) { s.mutable_expr_stmt()->mutable_expr()->mutable_unary_op(); },
       "trelvon_proto::ast contains unspecified value for required enum `UnaryOperator`"},
      {"unary op: operand",
       [](pb::Statement& s) {
         // A valid operator lets checking reach the operand. The case above lacks both and reports
         // the operator, the reverse of a binary operation, where the left operand comes first.
         s.mutable_expr_stmt()->mutable_expr()->mutable_unary_op()->set_op(pb::UNARY_OPERATOR_NOT);
       },
       "trelvon_proto::ast missing required field `UnaryOp.operand`"},
      {"conditional: elif before if",
       [](pb::Statement& s) { s.mutable_conditional()->add_elif_branches(); },
       "trelvon_proto::ast missing required field `ElifBranch.condition`"},
      {"conditional: if branch", [](pb::Statement& s) { s.mutable_conditional(); },
       "trelvon_proto::ast missing required field `Conditional.if_branch`"},
      {"try: handlers before try block",
       [](pb::Statement& s) { s.mutable_try_except()->add_handlers(); },
       "trelvon_proto::ast missing required field `ExceptHandler.block_body`"},
      {"try block", [](pb::Statement& s) { s.mutable_try_except(); },
       "trelvon_proto::ast missing required field `TryExcept.try_block`"},
      {"literal without value",
       [](pb::Statement& s) { s.mutable_expr_stmt()->mutable_expr()->mutable_literal(); },
       "trelvon_proto::ast missing required field `Literal.value`"},
      {"global function checked after its arguments",
       [](pb::Statement& s) {
         // Two faults again: the number 5 is refused on its own in the next case, but here the
         // argument without a kind is reported first.
         auto* c = s.mutable_expr_stmt()->mutable_expr()->mutable_function_call();
         c->set_global_function(static_cast<pb::GlobalFunction>(5));
         c->add_args();
       },
       "trelvon_proto::ast missing required field `Expr.kind`"},
      {"global function 5",
       [](pb::Statement& s) {
         s.mutable_expr_stmt()->mutable_expr()->mutable_function_call()->set_global_function(
             static_cast<pb::GlobalFunction>(5));
       },
       "trelvon_proto::ast contains invalid value `5` for enum `GlobalFunction`"},
      {"kwarg value",
       [](pb::Statement& s) { s.mutable_action_call()->add_kwargs()->set_name("a"); },
       "trelvon_proto::ast missing required field `Kwarg.value`"},
      {"timeout without duration",
       [](pb::Statement& s) { s.mutable_action_call()->add_policies()->mutable_timeout_policy(); },
       "trelvon_proto::ast missing required field `TimeoutPolicy.timeout`"},
      {"policy without kind", [](pb::Statement& s) { s.mutable_action_call()->add_policies(); },
       "trelvon_proto::ast missing required field `PolicyBracket.kind`"},
      {"spread action collection before action",
       [](pb::Statement& s) { s.mutable_spread_action(); },
       "trelvon_proto::ast missing required field `SpreadAction.collection`"},
      {"spread expr call",
       [](pb::Statement& s) {
         *s.mutable_expr_stmt()->mutable_expr()->mutable_spread_expr()->mutable_collection() =
             int_expr(1);
       },
       "trelvon_proto::ast missing required field `SpreadExpr.call`"},
      {"parallel call without kind",
       [](pb::Statement& s) { s.mutable_parallel_block()->add_calls(); },
       "trelvon_proto::ast missing required field `Call.kind`"},
      {"for loop body after iterable",
       [](pb::Statement& s) { *s.mutable_for_loop()->mutable_iterable() = int_expr(1); },
       "trelvon_proto::ast missing required field `ForLoop.block_body`"},
      {"while condition", [](pb::Statement& s) { s.mutable_while_loop(); },
       "trelvon_proto::ast missing required field `WhileLoop.condition`"},
      {"sleep duration", [](pb::Statement& s) { s.mutable_sleep_stmt(); },
       "trelvon_proto::ast missing required field `SleepStmt.duration`"},
      {"dict key before value",
       [](pb::Statement& s) {
         // The new entry lacks both key and value, and the key is the one reported.
         s.mutable_expr_stmt()->mutable_expr()->mutable_dict_expr()->add_entries();
       },
       "trelvon_proto::ast missing required field `DictEntry.key`"},
      {"index access index",
       [](pb::Statement& s) {
         *s.mutable_expr_stmt()->mutable_expr()->mutable_index_access()->mutable_object() =
             int_expr(1);
       },
       "trelvon_proto::ast missing required field `IndexAccess.index`"},
      {"assignment value", [](pb::Statement& s) { s.mutable_assignment()->add_targets("x"); },
       "trelvon_proto::ast missing required field `Assignment.value`"},
  };
  for (const auto& c : cases) {
    // All cases share the assertions below, so the name attached here is what identifies a failing
    // one.
    SCOPED_TRACE(c.name);
    auto converted = convert(program_with(c.fill));
    // Leaves the whole test when a case is wrongly accepted, so `error()` is never read from a
    // success; later cases then do not run.
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().message(), c.message);
  }
}

TEST(ConvertTest, FunctionNeedsIoThenBody) {
  pb::Program p;
  // The function has no name either, yet only `io` is reported, as empty names are allowed.
  p.add_functions()->mutable_body();
  auto no_io = convert(std::move(p));
  ASSERT_FALSE(no_io);
  EXPECT_EQ(no_io.error().message(), "trelvon_proto::ast missing required field `FunctionDef.io`");
  // The debug form gives the error's kind and the quoted field path, without the sentence around
  // it.
  EXPECT_EQ(no_io.error().debug(), "MissingRequiredField(\"FunctionDef.io\")");

  // A second program is built because the first was moved into `convert`.
  pb::Program q;
  q.add_functions()->mutable_io();
  auto no_body = convert(std::move(q));
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error().message(),
            "trelvon_proto::ast missing required field `FunctionDef.body`");
}

}  // namespace
}  // namespace trelvon::vm_ast_old_proto
