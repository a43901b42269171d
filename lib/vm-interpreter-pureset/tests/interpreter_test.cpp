#include <trelvon/vm_interpreter_pureset/interpreter.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trelvon::vm_interpreter_pureset {
namespace {

namespace v {
using vm_bytecode_core::FunctionId;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;
using vm_instructions_pureset::BinaryOpKind;
using vm_instructions_pureset::DictEntry;
using vm_instructions_pureset::PureSet;
using vm_instructions_pureset::UnaryOpKind;
using vm_runtime_promise_core::PromiseStateId;
namespace pure = vm_instructions_pureset;
}  // namespace v
using vm_runtime_core::Frame;
using vm_runtime_core::PromiseValue;
using vm_runtime_core::ReadyValue;

v::RegisterId r(std::uint64_t i) {
  return v::RegisterId{i};
}

// r0 = Int 7, r1 = pending promise 3, r2 = String "k", r3 = Int 2, r4 = empty, r5 = "old".
Frame frame() {
  std::vector<PromiseValue> args{
      PromiseValue(ReadyValue::from_int(7)), PromiseValue::pending(v::PromiseStateId{3}),
      PromiseValue(ReadyValue::from_string("k")), PromiseValue(ReadyValue::from_int(2))};
  auto regs = vm_runtime_core::Registers::new_for_fn_call(6, std::move(args));
  Frame f{v::FunctionId{0},           v::StateId{0}, std::move(*regs), std::nullopt, {},
          vm_runtime_core::TopLevel{}};
  (void)f.regs.set(r(5), PromiseValue(ReadyValue::from_string("old")));
  return f;
}

struct Case {
  std::string name;
  v::PureSet instruction;
  std::optional<PromiseValue> dst_after;  // r5 after the instruction
  std::string raised_type;                // pending exception, if any
  std::string raised_message;
  std::string error;  // interpreter error debug form, if any
};

TEST(PureSetInterpreter, OperandsAndOutcomes) {
  const PromiseValue old{ReadyValue::from_string("old")};
  const auto add = v::BinaryOpKind::Add;
  std::vector<Case> cases = {
      {"copy of a pending promise", v::PureSet{v::pure::Copy{r(5), r(1)}},
       PromiseValue::pending(v::PromiseStateId{3}), "", "", ""},
      {"copy of an empty register", v::PureSet{v::pure::Copy{r(5), r(4)}}, old, "", "",
       "MissingCopySource { register: r4 }"},
      {"7 / 2 leaves dst unchanged",
       v::PureSet{v::pure::Binary{v::BinaryOpKind::Div, {r(5), r(0), r(3)}}}, old, "OverflowError",
       "/ result is out of bounds", ""},
      {"pending a, empty b: a decides", v::PureSet{v::pure::Binary{add, {r(5), r(1), r(4)}}}, old,
       "TypeError", "not a scalar", ""},
      {"empty a", v::PureSet{v::pure::Binary{add, {r(5), r(4), r(0)}}}, old, "", "",
       "MissingBinaryOperand { operation: Add, operand_pos: First, register: r4 }"},
      {"length of a pending promise", v::PureSet{v::pure::Length{r(5), r(1)}}, old, "TypeError",
       "determining length is not supported for this value", ""},
      {"list with a pending item", v::PureSet{v::pure::MakeList{r(5), {r(0), r(1)}}},
       PromiseValue(ReadyValue::from_list(
           {PromiseValue(ReadyValue::from_int(7)), PromiseValue::pending(v::PromiseStateId{3})})),
       "", "", ""},
      {"list with an empty item", v::PureSet{v::pure::MakeList{r(5), {r(0), r(0), r(4)}}}, old, "",
       "", "MissingListItem { item_pos: 2, register: r4 }"},
      {"dict key Int", v::PureSet{v::pure::MakeDict{r(5), {v::DictEntry{r(0), r(0)}}}}, old,
       "TypeError", "dict keys of this type are not supported", ""},
      {"dict key pending", v::PureSet{v::pure::MakeDict{r(5), {v::DictEntry{r(1), r(0)}}}}, old,
       "TypeError", "dict keys of this type are not supported", ""},
      {"exception type pending", v::PureSet{v::pure::MakeException{r(5), r(1), r(0)}}, old, "", "",
       "UnusableExceptionTypeId { source: UnsupportedTypeIdType }"},
      {"exception with pending details", v::PureSet{v::pure::MakeException{r(5), r(2), r(1)}},
       PromiseValue::make_exception("k", PromiseValue::pending(v::PromiseStateId{3})), "", "", ""},
      {"append to a pending list", v::PureSet{v::pure::ListAppend{r(5), r(1), r(0)}}, old,
       "TypeError", "appending requires a list receiver", ""},
      {"index on pending object", v::PureSet{v::pure::Index{r(5), r(1), r(0)}}, old, "TypeError",
       "indexed access is not supported for these operands", ""},
      {"dot on a string", v::PureSet{v::pure::Dot{r(5), r(2), "x"}}, old, "TypeError",
       "attribute access is not supported for this value", ""},
      {"destination out of range", v::PureSet{v::pure::Copy{r(6), r(0)}}, old, "", "",
       "RegisterOutOfRange { register: r6, register_count: 6 }"},
      {"not of a pending value", v::PureSet{v::pure::Unary{v::UnaryOpKind::Not, {r(5), r(1)}}}, old,
       "TypeError", "not a scalar", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = frame();
    auto out = PureSetInterpreter{}.execute(f, c.instruction);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(debug(out.error()), c.error);
      continue;
    }
    ASSERT_TRUE(out) << debug(out.error());
    EXPECT_EQ(f.regs.slots()[5], c.dst_after);
    if (c.raised_type.empty()) {
      EXPECT_FALSE(f.exception);
    } else {
      ASSERT_TRUE(f.exception);
      EXPECT_EQ(f.exception->type_id, c.raised_type);
      EXPECT_EQ(f.exception->details, PromiseValue(ReadyValue::from_string(c.raised_message)));
    }
  }
}

}  // namespace
}  // namespace trelvon::vm_interpreter_pureset
