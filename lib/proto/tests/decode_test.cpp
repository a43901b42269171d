/*
 * Feeds hand-built wire bytes to the strict decoder and compares the error text on failure or the
 * decoded fields on success. The inputs are put together with the helpers of wire.hpp, so they can
 * be malformed or carry unknown fields. Table-driven tests run each row under its name through
 * SCOPED_TRACE. Several tests decode into the same message repeatedly, which relies on decode_into
 * clearing it first.
 */
#include "wire.hpp"

#include <trelvon/proto/ast.pb.h>
#include <trelvon/proto/decode_message.hpp>
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace trelvon::proto {
namespace {

using namespace testing;
using google::protobuf::Message;

using Factory = std::function<std::unique_ptr<Message>()>;
// Defers building the message, so each row can name its own root type and gets a fresh object
// through the Message base that decode_into takes.
template <typename T>
Factory make() {
  return [] { return std::make_unique<T>(); };
}

std::string prefixed(std::string_view rest) {
  return "failed to decode Protobuf message: " + std::string(rest);
}

// Nested values for the depth tests: `lists` nested lists inside one Value; the innermost
// list holds one element when `element` is set.
std::string nested_lists(int lists, bool element, std::string innermost_extra = {}) {
  // Builds from the inside out. Under an ActionOutcome the first Value is level 1 and the first
  // list level 2, so list n sits at level 2n, and 50 lists put the innermost at 100.
  // `innermost_extra` lands in that innermost list; with `lists` at 0 the result is empty.
  std::string inner = element ? ld(1, "") : "";
  inner += innermost_extra;
  std::string value;  // a Value holding a ListValue holding `inner`
  for (int i = 0; i < lists; ++i) {
    value = ld(4, inner);  // Value.list_value
    inner = ld(1, value);  // ListValue.items
  }
  return value;
}

// Program > FunctionDef.body > Block.statements > Statement.assignment > Assignment.value
std::string program_with_assignment_value(std::string_view expr) {
  // From the outside in, the numbers are functions 1, body 3, statements 1, assignment 1 and value
  // 2; error paths name them in the reverse order.
  return ld(1, ld(3, ld(1, ld(1, ld(2, expr)))));
}

struct ErrorCase {
  std::string name;
  Factory root;
  std::string input;
  std::string expected;  // the whole message
};

TEST(DecodeTest, FailuresNameThePathAndTheCause) {
  // Ten bytes that each announce another one: read_varint gives up after the tenth.
  const std::string ten_ff(10, '\xff');
  // Expected paths start at the innermost known field whose key was read. A bad key or a failed
  // skip adds no entry of its own, so those rows name only the enclosing levels, or nothing at the
  // root. In the truncated ir, 12 05 asks for five bytes with one left, hence buffer underflow.
  // The group never closed ends in invalid varint because the next key is read from exhausted
  // input.
  const std::vector<ErrorCase> cases = {
      {"bad varint in a span of an assignment value", make<ast::Program>(),
       program_with_assignment_value(ld(11, "\x08" + ten_ff)),
       prefixed("Span.start_line: Expr.span: Assignment.value: Statement.kind: "
                "Block.statements: FunctionDef.body: Program.functions: invalid varint")},
      {"truncated ir", make<messages::RegisterWorkflowRequest>(), unhex("0a 03 12 05 61"),
       prefixed("WorkflowRegistration.ir: RegisterWorkflowRequest.registration: "
                "buffer underflow")},
      {"float literal sent as varint", make<ast::Expr>(), ld(1, key(2, 0) + varint(1)),
       prefixed("Literal.value: Expr.kind: invalid wire type: Varint (expected SixtyFourBit)")},
      {"double value sent as varint", make<python_value::ActionOutcome>(),
       ld(1, ld(1, key(2, 0) + varint(0))),
       prefixed("PrimitiveValue.kind: Value.kind: ActionOutcome.outcome: invalid wire type: "
                "Varint (expected SixtyFourBit)")},
      {"message field sent as varint", make<messages::RegisterWorkflowRequest>(), vi(1, 1),
       prefixed("RegisterWorkflowRequest.registration: invalid wire type: Varint (expected "
                "LengthDelimited)")},
      {"string sent as fixed32", make<messages::DeleteScheduleRequest>(),
       key(2, 5) + std::string(4, '\0'),
       prefixed("DeleteScheduleRequest.schedule_name: invalid wire type: ThirtyTwoBit "
                "(expected LengthDelimited)")},
      {"uint64 sent as start group", make<messages::ActionResult>(), key(4, 3),
       prefixed("ActionResult.worker_start_ns: invalid wire type: StartGroup (expected "
                "Varint)")},
      {"invalid UTF-8 byte", make<ast::Expr>(), ld(2, ld(1, "\xff")),
       prefixed("Variable.name: Expr.kind: invalid string value: data is not UTF-8 encoded")},
      {"UTF-8 surrogate", make<python_value::WorkflowArguments>(), ld(1, ld(1, "\xed\xa0\x80")),
       prefixed("WorkflowArgument.key: WorkflowArguments.arguments: invalid string value: "
                "data is not UTF-8 encoded")},
      {"overlong UTF-8", make<ast::IoDecl>(), ld(1, "\xc0\x80"),
       prefixed("IoDecl.inputs: invalid string value: data is not UTF-8 encoded")},
      {"UTF-8 above U+10FFFF", make<ast::IoDecl>(), ld(2, "\xf4\x90\x80\x80"),
       prefixed("IoDecl.outputs: invalid string value: data is not UTF-8 encoded")},
      {"truncated UTF-8 sequence", make<messages::WaitForInstanceRequest>(), ld(1, "\xe2\x82"),
       prefixed("WaitForInstanceRequest.instance_id: invalid string value: data is not UTF-8 "
                "encoded")},
      {"optional field names itself, not its presence oneof",
       make<messages::RegisterWorkflowRequest>(), ld(1, ld(6, "")),
       prefixed("WorkflowRegistration.priority: RegisterWorkflowRequest.registration: invalid "
                "wire type: LengthDelimited (expected Varint)")},
      {"bad payload in an envelope is not looked into", make<messages::Envelope>(),
       ld(4, "\xff\xff") + key(3, 1),
       prefixed("Envelope.kind: invalid wire type: SixtyFourBit (expected Varint)")},
      {"tag 0", make<ast::Program>(), unhex("00"), prefixed("invalid tag value: 0")},
      {"wire type 6", make<ast::Program>(), unhex("0e"), prefixed("invalid wire type value: 6")},
      {"wire type 7 inside a function", make<ast::Program>(), ld(1, "\x0f"),
       prefixed("Program.functions: invalid wire type value: 7")},
      {"key beyond 32 bits", make<ast::Program>(), varint(0x100000000ULL),
       prefixed("invalid key value: 4294967296")},
      {"key cut off", make<ast::Program>(), unhex("8a"), prefixed("invalid varint")},
      {"eleven-byte varint", make<messages::ActionResult>(), key(4, 0) + ten_ff + "\x01",
       prefixed("ActionResult.worker_start_ns: invalid varint")},
      {"tenth varint byte above 1", make<messages::ActionResult>(),
       key(5, 0) + std::string(9, '\xff') + "\x02",
       prefixed("ActionResult.worker_end_ns: invalid varint")},
      {"field runs past its message", make<python_value::Value>(),
       unhex("0a 02 0a 05 61 62 63 64 65"), prefixed("Value.kind: delimited length exceeded")},
      {"message length beyond the input", make<python_value::Value>(), unhex("0a 05 0a"),
       prefixed("Value.kind: buffer underflow")},
      {"double cut short", make<python_value::PrimitiveValue>(), unhex("11 00 00"),
       prefixed("PrimitiveValue.kind: buffer underflow")},
      {"skipped fixed64 cut short", make<ast::Statement>(), key(20, 1) + std::string(1, '\0'),
       prefixed("buffer underflow")},
      {"skipped bytes cut short", make<ast::Statement>(), key(20, 2) + "\x09" "ab",
       prefixed("buffer underflow")},
      {"skipped group closed by another number", make<ast::Statement>(),
       key(15, 3) + vi(1, 1) + key(16, 4), prefixed("unexpected end group tag")},
      {"end group without a group", make<ast::TryExcept>(), key(1, 4),
       prefixed("unexpected end group tag")},
      {"known field with end group wire type", make<ast::Variable>(), key(1, 4),
       prefixed("Variable.name: invalid wire type: EndGroup (expected LengthDelimited)")},
      {"group never closed", make<ast::Span>(), key(9, 3) + vi(1, 1),
       prefixed("invalid varint")},
      {"bad key in a skipped group", make<ast::Span>(), key(9, 3) + std::string(1, '\0'),
       prefixed("invalid tag value: 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.root();
    auto r = decode_into(c.input, *message);
    // Ends the whole test at the first row that decodes, since error() must not be read from a
    // result that holds a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
  }
}

struct DepthCase {
  std::string name;
  std::string value;  // a Value
  bool decodes;
};

TEST(DecodeTest, NestingIsLimitedToOneHundredLevelsBelowTheRoot) {
  // A message at level k reads its fields with a budget of 100 - k. Level 100 can be entered but
  // has 0 left, so neither an element nor an unknown field fits there; at level 98 the remaining 2
  // cover the skip.
  const std::vector<DepthCase> cases = {
      // ActionOutcome.value is level 1; each list adds two levels (ListValue, Value).
      {"innermost list at level 100, empty", nested_lists(50, false), true},
      {"innermost list at level 100, one element at level 101", nested_lists(50, true), false},
      {"unknown field at level 100 needs headroom", nested_lists(50, false, vi(2, 1)), false},
      {"unknown field at level 98", nested_lists(49, false, vi(2, 1)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    python_value::ActionOutcome outcome;
    auto r = decode_into(ld(1, c.value), outcome);
    EXPECT_EQ(r.has_value(), c.decodes);
    if (!r) {
      EXPECT_EQ(r.error().reason(), "recursion limit reached");
    }
  }
  // A skipped group costs a level per nesting.
  ast::Span span;
  std::string groups;
  // The outermost group is skipped with a budget of 100 and each inner one with one less, so the
  // 101st meets 0 and the closing keys are never reached.
  for (int i = 0; i < 101; ++i) groups += key(9, 3);
  for (int i = 0; i < 101; ++i) groups += key(9, 4);
  auto deep = decode_into(groups, span);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), prefixed("recursion limit reached"));
  // Keys for field 9 take one byte (9 << 3 | 3 = 75, 9 << 3 | 4 = 76), so cutting a byte from each
  // end removes one opening and one closing key.
  groups = groups.substr(1, groups.size() - 2);  // 100 groups
  EXPECT_TRUE(decode_into(groups, span).has_value());
}

TEST(DecodeTest, RecursionFailurePathListsEveryLevel) {
  python_value::ActionOutcome outcome;
  auto r = decode_into(ld(1, nested_lists(50, true)), outcome);
  ASSERT_FALSE(r.has_value());
  // One entry per message from level 0 to level 100: the ActionOutcome, 50 Values and 50
  // ListValues. The element at level 101 is never read and adds none.
  ASSERT_EQ(r.error().path().size(), 101u);
  EXPECT_EQ(r.error().path().front(), (PathEntry{"ListValue", "items"}));
  EXPECT_EQ(r.error().path()[1], (PathEntry{"Value", "kind"}));
  EXPECT_EQ(r.error().path().back(), (PathEntry{"ActionOutcome", "outcome"}));
}

TEST(DecodeTest, OneofMembersReplaceEachOtherAndTheSameMemberMerges) {
  ast::Statement stmt;
  // The first assignment has target a and the variable x as its value; the second has target b and
  // a value holding only a span, so a merge must keep parts of both.
  const std::string assign_a = ld(1, ld(1, "a") + ld(2, ld(2, ld(1, "x"))));
  const std::string assign_b = ld(1, ld(1, "b") + ld(2, ld(11, vi(1, 7))));
  // assignment and for_loop share the oneof kind, so the later one drops the assignment.
  ASSERT_TRUE(decode_into(assign_a + ld(5, ld(1, "i")), stmt));
  EXPECT_EQ(stmt.kind_case(), ast::Statement::kForLoop);
  EXPECT_EQ(stmt.for_loop().loop_vars(0), "i");

  ASSERT_TRUE(decode_into(assign_a + assign_b, stmt));
  ASSERT_EQ(stmt.kind_case(), ast::Statement::kAssignment);
  ASSERT_EQ(stmt.assignment().targets_size(), 2);
  EXPECT_EQ(stmt.assignment().targets(1), "b");
  EXPECT_EQ(stmt.assignment().value().variable().name(), "x");  // merged, not replaced
  EXPECT_EQ(stmt.assignment().value().span().start_line(), 7u);

  python_value::PrimitiveValue prim;
  // The string has the lower field number but comes last in the input, and position decides.
  ASSERT_TRUE(decode_into(key(3, 0) + varint(4) + ld(1, "s"), prim));
  EXPECT_EQ(prim.kind_case(), python_value::PrimitiveValue::kStringValue);
  EXPECT_EQ(prim.string_value(), "s");

  messages::WorkflowStreamRequest req;
  ASSERT_TRUE(decode_into(ld(2, vi(4, 1)) + ld(1, ld(1, "wf")), req));
  EXPECT_EQ(req.kind_case(), messages::WorkflowStreamRequest::kRegistration);
  EXPECT_EQ(req.registration().workflow_name(), "wf");
}

TEST(DecodeTest, PresenceAndUnknownFields) {
  ast::Statement stmt;
  // span lies outside the oneof and field 15 is unknown, so neither selects a kind.
  ASSERT_TRUE(decode_into(ld(10, vi(1, 3)) + vi(15, 1), stmt));
  EXPECT_EQ(stmt.kind_case(), ast::Statement::KIND_NOT_SET);
  EXPECT_TRUE(stmt.has_span());

  ast::Expr expr;
  // is_none is sent as 0; a oneof member counts as set even when it carries the default value.
  ASSERT_TRUE(decode_into(ld(1, vi(5, 0)) + ld(11, vi(3, 2)), expr));
  EXPECT_EQ(expr.literal().value_case(), ast::Literal::kIsNone);
  EXPECT_EQ(expr.span().end_line(), 2u);

  ast::TryExcept try_except;
  // Field 1 is unknown to TryExcept, so its content is passed over without being parsed; a
  // zero-length try block is still present.
  ASSERT_TRUE(decode_into(ld(1, "zz") + ld(3, ""), try_except));
  EXPECT_TRUE(try_except.has_try_block());

  ast::ActionCall call;
  // An empty optional string is present, unlike one that was not sent, as the next decode shows.
  ASSERT_TRUE(decode_into(ld(4, ""), call));
  EXPECT_TRUE(call.has_module_name());
  ASSERT_TRUE(decode_into(ld(1, "act"), call));
  EXPECT_FALSE(call.has_module_name());

  ast::ExceptHandler handler;
  ASSERT_TRUE(decode_into(ld(4, "e"), handler));
  EXPECT_EQ(handler.exception_var(), "e");

  messages::WorkflowRegistration reg;
  // Priority is sent as 0 and must still count as present.
  ASSERT_TRUE(decode_into(vi(6, 0) + vi(4, 9) + ld(5, "skipped"), reg));
  EXPECT_TRUE(reg.has_priority());
  // Empty input is a valid message with its fields absent; the priority from the previous decode
  // has to be gone.
  ASSERT_TRUE(decode_into("", reg));
  EXPECT_FALSE(reg.has_priority());

  messages::RegisterWorkflowBatchRequest batch;
  ASSERT_TRUE(decode_into(ld(7, ""), batch));
  EXPECT_TRUE(batch.has_arguments());
  EXPECT_FALSE(batch.has_registration());

  python_value::ActionOutcome outcome;
  ASSERT_TRUE(decode_into("", outcome));
  EXPECT_EQ(outcome.outcome_case(), python_value::ActionOutcome::OUTCOME_NOT_SET);
  ast::Program program;
  ASSERT_TRUE(decode_into("", program));
  EXPECT_EQ(program.functions_size(), 0);
}

struct ScalarCase {
  std::string name;
  std::string input;  // a BinaryOp, Span, Value or ActionResult, see `check`
  std::function<void(const std::string&)> check;
};

TEST(DecodeTest, ScalarsKeepTheirWidthAndSign) {
  const std::vector<ScalarCase> cases = {
      {"enum 7 retained", vi(2, 7),
       [](const std::string& in) {
         ast::BinaryOp op;
         ASSERT_TRUE(decode_into(in, op));
         EXPECT_EQ(static_cast<int>(op.op()), 7);
       }},
      {"enum -1 retained", vi(2, static_cast<std::uint64_t>(-1)),
       [](const std::string& in) {
         ast::BinaryOp op;
         ASSERT_TRUE(decode_into(in, op));
         // Sent as a varint with all 64 bits set; the low 32 bits, read as signed, give -1 again.
         EXPECT_EQ(static_cast<int>(op.op()), -1);
       }},
      {"uint32 keeps low 32 bits", vi(1, 0x1'0000'0005ULL),
       [](const std::string& in) {
         ast::Span span;
         ASSERT_TRUE(decode_into(in, span));
         // 0x100000005 exceeds 32 bits; the upper part is dropped without an error.
         EXPECT_EQ(span.start_line(), 5u);
       }},
      {"zigzag -1", ld(1, key(3, 0) + "\x01"),
       [](const std::string& in) {
         python_value::Value v;
         ASSERT_TRUE(decode_into(in, v));
         // Raw value 1: (1 >> 1) ^ -1 is 0 ^ -1, which is -1.
         EXPECT_EQ(v.primitive_value().int_value(), -1);
       }},
      {"zigzag max", ld(1, key(3, 0) + unhex("fe ff ff ff ff ff ff ff ff 01")),
       [](const std::string& in) {
         python_value::Value v;
         ASSERT_TRUE(decode_into(in, v));
         // The bytes hold 2^64 - 2: the shift gives INT64_MAX, and the clear lowest bit leaves it
         // unchanged.
         EXPECT_EQ(v.primitive_value().int_value(), INT64_MAX);
       }},
      {"zigzag min", ld(1, key(3, 0) + unhex("ff ff ff ff ff ff ff ff ff 01")),
       [](const std::string& in) {
         python_value::Value v;
         ASSERT_TRUE(decode_into(in, v));
         // All 64 bits are set: the shift gives INT64_MAX, and the XOR with -1 turns it into
         // INT64_MIN.
         EXPECT_EQ(v.primitive_value().int_value(), INT64_MIN);
       }},
      {"null_value 7 is null", ld(1, vi(5, 7)),
       [](const std::string& in) {
         python_value::Value v;
         ASSERT_TRUE(decode_into(in, v));
         EXPECT_EQ(v.primitive_value().kind_case(), python_value::PrimitiveValue::kNullValue);
       }},
      {"bool then null: the last member wins", vi(4, 1) + vi(4, 2) + vi(5, 9),
       [](const std::string& in) {
         python_value::PrimitiveValue p;
         ASSERT_TRUE(decode_into(in, p));
         EXPECT_EQ(p.kind_case(), python_value::PrimitiveValue::kNullValue);
       }},
      {"bool 2 is true", vi(6, 2),
       [](const std::string& in) {
         messages::RegisterWorkflowBatchRequest b;
         ASSERT_TRUE(decode_into(in, b));
         EXPECT_TRUE(b.include_instance_ids());
       }},
      {"plain int64 literal", vi(1, static_cast<std::uint64_t>(-3)),
       [](const std::string& in) {
         ast::Literal l;
         ASSERT_TRUE(decode_into(in, l));
         EXPECT_EQ(l.int_value(), -3);
       }},
      {"double little endian", key(2, 1) + unhex("00 00 00 00 00 00 f8 3f"),
       [](const std::string& in) {
         ast::Literal l;
         ASSERT_TRUE(decode_into(in, l));
         // The last byte on the wire is the highest, so the bits are 0x3ff8000000000000, which is
         // 1.5.
         EXPECT_EQ(l.float_value(), 1.5);
       }},
      {"uint64 timestamps", vi(4, UINT64_MAX) + vi(5, 2) + ld(9, "m") + ld(10, "\xff"),
       [](const std::string& in) {
         auto r = decode<messages::ActionResult>(in);
         ASSERT_TRUE(r);
         // UINT64_MAX takes ten bytes ending in 01, the largest varint that read_varint accepts.
         EXPECT_EQ(r->worker_start_ns(), UINT64_MAX);
         EXPECT_EQ(r->payload(), "\xff");  // bytes are not checked for UTF-8
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside check leaves only that lambda, so the remaining rows still run.
    c.check(c.input);
  }
}

TEST(DecodeTest, TypedRootsDecodeAndReportErrors) {
  auto ok = decode<messages::Envelope>(vi(1, 3) + vi(3, 5) + ld(4, vi(1, 42)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind(), messages::MESSAGE_KIND_WORKER_HELLO);
  // The first decode left the payload as raw bytes; the kind tells which message to decode them
  // as.
  auto hello = decode<messages::WorkerHello>(ok->payload());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->worker_id(), 42u);

  // 0a is the key of field 1 with no length after it. The key was read, so functions appears in
  // the path, and the absent length is an invalid varint, not an underflow.
  auto bad = decode<ast::Program>(unhex("0a"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), prefixed("Program.functions: invalid varint"));
  EXPECT_EQ(bad.error().debug(),
            "DecodeError { reason: \"invalid varint\", path: [Program.functions] }");
}

}  // namespace
}  // namespace trelvon::proto
