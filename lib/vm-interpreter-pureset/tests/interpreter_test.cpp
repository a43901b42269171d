/*
 * Runs PureSetInterpreter over small hand-built register frames and checks what each instruction
 * leaves behind. An instruction can end in three ways, kept apart here: it writes its destination,
 * it leaves a pending exception on the frame while execute still succeeds, or execute itself
 * returns an error. Two table tests cover single instructions and short sequences, a third applies
 * size bounds, and the last runs generated programs on two frames in step and compares them. Each
 * table row starts from a newly built frame, so rows do not depend on one another. Many
 * instructions name one register as both operand and destination, because there the old value is
 * read by the same instruction that replaces it.
 */
#include <trelvon/vm_interpreter_pureset/interpreter.hpp>
#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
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
  // Six registers but four arguments: the arguments fill r0 to r3 and the rest start empty. r4 has
  // to stay empty for the missing-operand rows, and the count of 6 is what makes r6 the first
  // register out of range.
  auto regs = vm_runtime_core::Registers::new_for_fn_call(6, std::move(args));
  Frame f{v::FunctionId{0},           v::StateId{0}, std::move(*regs), std::nullopt, {},
          vm_runtime_core::TopLevel{}};
  (void)f.regs.set(r(5), PromiseValue(ReadyValue::from_string("old")));
  return f;
}

// One instruction and its single expected ending. A non-empty error takes precedence: the other
// expectations of that row are then not looked at. Otherwise an empty raised_type means that no
// exception may be pending.
struct Case {
  std::string name;
  v::PureSet instruction;
  // Compared as an optional, so an empty r5 would differ from any value. Rows that expect no write
  // give the starting "old" here.
  std::optional<PromiseValue> dst_after;  // r5 after the instruction
  std::string raised_type;                // pending exception, if any
  std::string raised_message;
  std::string error;  // interpreter error debug form, if any
};

TEST(PureSetInterpreter, OperandsAndOutcomes) {
  // Equal to what frame() puts in r5, so a row that expects it asserts that the destination was
  // not touched.
  const PromiseValue old{ReadyValue::from_string("old")};
  const auto add = v::BinaryOpKind::Add;
  // Some rows pin the order of checks. With pending r1 as first operand and empty r4 as second,
  // Add raises TypeError and not MissingBinaryOperand, so the first operand is judged before the
  // second is found missing. With r4 first, the missing register is reported as an interpreter
  // error. Int division that is not exact raises: 7 / 2 gives neither 3 nor 3.5. Pending values
  // can be copied, put in a list or used as exception details, but not measured, indexed or used
  // as a dict key.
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
    // Built anew for each row, because an instruction may change r5 or leave an exception pending.
    Frame f = frame();
    auto out = PureSetInterpreter{}.execute(f, c.instruction);
    if (!c.error.empty()) {
      // The assertion ends the test on failure, which keeps error() below from being called on a
      // successful result.
      ASSERT_FALSE(out);
      EXPECT_EQ(debug(out.error()), c.error);
      // After an interpreter error neither the registers nor the exception are checked; the debug
      // text of the error is the whole expectation.
      continue;
    }
    // A raised exception still counts as success here: execute returns normally and the exception
    // is found on the frame.
    ASSERT_TRUE(out) << debug(out.error());
    EXPECT_EQ(f.regs.slots()[5], c.dst_after);
    if (c.raised_type.empty()) {
      EXPECT_FALSE(f.exception);
    } else {
      ASSERT_TRUE(f.exception);
      EXPECT_EQ(f.exception->type_id, c.raised_type);
      // The message is carried as an ordinary ready String in details, so it is compared as a
      // value and not as text.
      EXPECT_EQ(f.exception->details, PromiseValue(ReadyValue::from_string(c.raised_message)));
    }
  }
}

// r0 = "ab", r1 = "c", r2 = [1, 2], r3 = [3], r4 = Int 5, r5 = pending 3, r6 = Float 0.5,
// r7 = Float 1e308, r8 = Float 0.0, r9 = empty.
Frame values_frame() {
  // Builds a list of ready Ints, the element form that the expected debug texts spell out, such as
  // Ready(Int(1)).
  auto ints = [](std::vector<std::int64_t> xs) {
    vm_value::List l;
    for (auto x : xs) l.push_back(PromiseValue(ReadyValue::from_int(x)));
    return PromiseValue(ReadyValue::from_list(std::move(l)));
  };
  std::vector<PromiseValue> args{PromiseValue(ReadyValue::from_string("ab")),
                                 PromiseValue(ReadyValue::from_string("c")),
                                 ints({1, 2}),
                                 ints({3}),
                                 PromiseValue(ReadyValue::from_int(5)),
                                 PromiseValue::pending(v::PromiseStateId{3}),
                                 PromiseValue(ReadyValue::from_float(0.5)),
                                 PromiseValue(ReadyValue::from_float(1e308)),
                                 PromiseValue(ReadyValue::from_float(0.0))};
  // Nine arguments for ten registers leave r9 empty, which gives the sequences a free register for
  // copies, indexes and new dicts.
  auto regs = vm_runtime_core::Registers::new_for_fn_call(10, std::move(args));
  return Frame{v::FunctionId{0},           v::StateId{0}, std::move(*regs), std::nullopt, {},
               vm_runtime_core::TopLevel{}};
}

// Steps that run in order on one frame, with expectations for the end state only. In the rows that
// expect an exception the raising step is the last one, so no step is run while an exception is
// already pending.
struct SequenceCase {
  std::string name;
  std::vector<v::PureSet> steps;
  // Registers after the steps, as "r<n>=<debug form>"; registers not named keep their value.
  std::vector<std::pair<std::uint64_t, std::string>> regs_after;
  // Empty when the whole sequence must finish without a pending exception.
  std::string raised_type;
  std::string raised_message;
};

// Results written into the destination's own value (an operand that is also the destination),
// the float arithmetic and the list indexing that skip the general path: the same results, and
// nothing shows through another register.
TEST(PureSetInterpreter, ResultsWrittenIntoTheDestinationMatchNewValues) {
  using P = v::PureSet;
  namespace pure = v::pure;
  const auto add = v::BinaryOpKind::Add;
  const auto mul = v::BinaryOpKind::Mul;
  const auto div = v::BinaryOpKind::Div;
  const auto lt = v::BinaryOpKind::Lt;
  // Three rows worth tracing. The nested list row appends r2 to r3, giving [3, [1, 2]], then loads
  // element 1 back into r3: the element must outlive the list that held it. In the index row -1 on
  // [1, 2] counts from the end and yields 2, while index 2 is past the end, so r6 keeps 0.5. In
  // the repeated key row "ab" is first given 5 and later [3]: the result lists "ab" first, holding
  // [3].
  const std::vector<SequenceCase> cases = {
      {"string appended to its own register, an earlier copy unchanged",
       {P{pure::Copy{r(9), r(0)}}, P{pure::Binary{add, {r(0), r(0), r(1)}}}},
       {{0, "Ready(String(\"abc\"))"}, {1, "Ready(String(\"c\"))"}, {9, "Ready(String(\"ab\"))"}},
       "",
       ""},
      {"string added to itself",
       {P{pure::Binary{add, {r(0), r(0), r(0)}}}},
       {{0, "Ready(String(\"abab\"))"}},
       "",
       ""},
      {"list extended in its own register, operand and earlier copy unchanged",
       {P{pure::Copy{r(9), r(2)}}, P{pure::Binary{add, {r(2), r(2), r(3)}}},
        P{pure::ListAppend{r(3), r(3), r(4)}}},
       {{2, "Ready(List([Ready(Int(1)), Ready(Int(2)), Ready(Int(3))]))"},
        {3, "Ready(List([Ready(Int(3)), Ready(Int(5))]))"},
        {9, "Ready(List([Ready(Int(1)), Ready(Int(2))]))"}},
       "",
       ""},
      {"list added to itself",
       {P{pure::Binary{add, {r(3), r(3), r(3)}}}},
       {{3, "Ready(List([Ready(Int(3)), Ready(Int(3))]))"}},
       "",
       ""},
      {"list appended to itself holds its old value",
       {P{pure::ListAppend{r(3), r(3), r(3)}}},
       {{3, "Ready(List([Ready(Int(3)), Ready(List([Ready(Int(3))]))]))"}},
       "",
       ""},
      {"appended list item is a copy",
       {P{pure::ListAppend{r(2), r(2), r(3)}}, P{pure::ListAppend{r(3), r(3), r(4)}}},
       {{2, "Ready(List([Ready(Int(1)), Ready(Int(2)), Ready(List([Ready(Int(3))]))]))"},
        {3, "Ready(List([Ready(Int(3)), Ready(Int(5))]))"}},
       "",
       ""},
      {"pending item appended in place",
       {P{pure::ListAppend{r(3), r(3), r(5)}}},
       {{3, "Ready(List([Ready(Int(3)), Pending(PromiseStateId(3))]))"}},
       "",
       ""},
      {"string plus list into the string's register",
       {P{pure::Binary{add, {r(0), r(0), r(2)}}}},
       {{0, "Ready(String(\"ab\"))"}},
       "TypeError",
       "+ is not supported for these operands"},
      {"list plus pending into the list's register",
       {P{pure::Binary{add, {r(2), r(2), r(5)}}}},
       {{2, "Ready(List([Ready(Int(1)), Ready(Int(2))]))"}},
       "TypeError",
       "not a scalar"},
      {"float sum into an Int register, float product in place",
       {P{pure::Binary{add, {r(4), r(6), r(6)}}}, P{pure::Binary{mul, {r(6), r(6), r(6)}}}},
       {{4, "Ready(Float(1.0))"}, {6, "Ready(Float(0.25))"}},
       "",
       ""},
      {"float comparison",
       {P{pure::Binary{lt, {r(9), r(6), r(7)}}}},
       {{9, "Ready(Bool(true))"}},
       "",
       ""},
      {"float product out of bounds leaves the destination",
       {P{pure::Binary{mul, {r(7), r(7), r(7)}}}},
       {{7, "Ready(Float(1e+308))"}},
       "OverflowError",
       "* result is out of bounds"},
      {"float division by zero",
       {P{pure::Binary{div, {r(6), r(6), r(8)}}}},
       {{6, "Ready(Float(0.5))"}},
       "OverflowError",
       "/ result is out of bounds"},
      {"list element into the list's own register",
       {P{pure::LoadConst{r(9), {std::int64_t{1}}}}, P{pure::Index{r(2), r(2), r(9)}}},
       {{2, "Ready(Int(2))"}, {9, "Ready(Int(1))"}},
       "",
       ""},
      {"list element that is a list, into the list's own register",
       {P{pure::ListAppend{r(3), r(3), r(2)}}, P{pure::LoadConst{r(9), {std::int64_t{1}}}},
        P{pure::Index{r(3), r(3), r(9)}}},
       {{3, "Ready(List([Ready(Int(1)), Ready(Int(2))]))"}, {9, "Ready(Int(1))"}},
       "",
       ""},
      {"negative and out-of-range list index",
       {P{pure::LoadConst{r(9), {std::int64_t{-1}}}}, P{pure::Index{r(4), r(2), r(9)}},
        P{pure::LoadConst{r(9), {std::int64_t{2}}}}, P{pure::Index{r(6), r(2), r(9)}}},
       {{4, "Ready(Int(2))"}, {6, "Ready(Float(0.5))"}, {9, "Ready(Int(2))"}},
       "IndexError",
       "index is out of bounds"},
      {"string constant over a string, a list and a pending value",
       {P{pure::LoadConst{r(0), {std::string("x")}}}, P{pure::LoadConst{r(2), {std::string("y")}}},
        P{pure::LoadConst{r(5), {std::string("z")}}}},
       {{0, "Ready(String(\"x\"))"}, {2, "Ready(String(\"y\"))"}, {5, "Ready(String(\"z\"))"}},
       "",
       ""},
      {"dict with a repeated key keeps the first position and the last value",
       {P{pure::MakeDict{
           r(9), {v::DictEntry{r(0), r(4)}, v::DictEntry{r(1), r(6)}, v::DictEntry{r(0), r(3)}}}}},
       {{9, "Ready(Dict({\"ab\": Ready(List([Ready(Int(3))])), \"c\": Ready(Float(0.5))}))"}},
       "",
       ""},
      {"dict literal over an older dict",
       {P{pure::MakeDict{r(9), {v::DictEntry{r(0), r(4)}, v::DictEntry{r(1), r(6)}}}},
        P{pure::MakeDict{r(9), {v::DictEntry{r(1), r(3)}}}}},
       {{9, "Ready(Dict({\"c\": Ready(List([Ready(Int(3))]))}))"}},
       "",
       ""},
      {"dict lookups: an Int, into the dict's own register, a missing key",
       {P{pure::MakeDict{r(9), {v::DictEntry{r(0), r(3)}, v::DictEntry{r(1), r(4)}}}},
        P{pure::Index{r(8), r(9), r(1)}}, P{pure::Index{r(9), r(9), r(0)}},
        P{pure::MakeDict{r(7), {v::DictEntry{r(1), r(4)}}}}, P{pure::Index{r(6), r(7), r(0)}}},
       {{7, "Ready(Dict({\"c\": Ready(Int(5))}))"},
        {8, "Ready(Int(5))"},
        {9, "Ready(List([Ready(Int(3))]))"}},
       "KeyError",
       "key is missing"},
      {"dict literal again over its earlier dict: new values, an earlier copy unchanged",
       {P{pure::MakeDict{r(9), {v::DictEntry{r(0), r(4)}, v::DictEntry{r(1), r(6)}}}},
        P{pure::Copy{r(8), r(9)}},
        P{pure::MakeDict{r(9), {v::DictEntry{r(0), r(3)}, v::DictEntry{r(1), r(5)}}}}},
       {{8, "Ready(Dict({\"ab\": Ready(Int(5)), \"c\": Ready(Float(0.5))}))"},
        {9,
         "Ready(Dict({\"ab\": Ready(List([Ready(Int(3))])), \"c\": "
         "Pending(PromiseStateId(3))}))"}},
       "",
       ""},
      {"dict literal of the same keys in another order takes the literal's order",
       {P{pure::MakeDict{r(9), {v::DictEntry{r(0), r(4)}, v::DictEntry{r(1), r(6)}}}},
        P{pure::MakeDict{r(9), {v::DictEntry{r(1), r(4)}, v::DictEntry{r(0), r(6)}}}}},
       {{9, "Ready(Dict({\"c\": Ready(Int(5)), \"ab\": Ready(Float(0.5))}))"}},
       "",
       ""},
      {"dict literal repeating a key over a dict of as many entries",
       {P{pure::MakeDict{r(9), {v::DictEntry{r(0), r(4)}, v::DictEntry{r(1), r(6)}}}},
        P{pure::MakeDict{r(9), {v::DictEntry{r(0), r(6)}, v::DictEntry{r(0), r(3)}}}}},
       {{9, "Ready(Dict({\"ab\": Ready(List([Ready(Int(3))]))}))"}},
       "",
       ""},
      {"dict literal again: an Int over a pending value, a pending value over an Int",
       {P{pure::MakeDict{r(9), {v::DictEntry{r(0), r(5)}, v::DictEntry{r(1), r(4)}}}},
        P{pure::MakeDict{r(9), {v::DictEntry{r(0), r(4)}, v::DictEntry{r(1), r(5)}}}}},
       {{9, "Ready(Dict({\"ab\": Ready(Int(5)), \"c\": Pending(PromiseStateId(3))}))"}},
       "",
       ""},
      {"dict from its own register",
       {P{pure::MakeDict{r(3), {v::DictEntry{r(1), r(3)}}}}},
       {{3, "Ready(Dict({\"c\": Ready(List([Ready(Int(3))]))}))"}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = values_frame();
    // A second frame that no step touches, the reference for registers that a row does not name.
    Frame before = values_frame();
    for (const auto& step : c.steps) {
      auto out = PureSetInterpreter{}.execute(f, step);
      // Required of raising steps too, since an exception does not make execute fail.
      ASSERT_TRUE(out) << debug(out.error());
    }
    // Walks the full register set and not just the destinations, because a write in place to a
    // value shared with another register would show up in a register the instruction never named.
    for (std::uint64_t k = 0; k < f.regs.size(); ++k) {
      SCOPED_TRACE("r" + std::to_string(k));
      const auto& slot = f.regs.slots()[k];
      auto named = std::find_if(c.regs_after.begin(), c.regs_after.end(),
                                [&](const auto& e) { return e.first == k; });
      // Named registers are compared by debug text, which also fixes the kind of number and the
      // order of dict keys: Int(1) and Float(1.0) read differently, and so do two dicts with
      // swapped entries.
      if (named != c.regs_after.end()) {
        ASSERT_TRUE(slot.has_value());
        EXPECT_EQ(slot->debug(), named->second);
      } else {
        // Both sides are optionals, so a register that began empty, such as r9, has to be empty
        // still.
        EXPECT_EQ(slot, before.regs.slots()[k]);
      }
    }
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

namespace trelvon::vm_interpreter_pureset {
namespace {

// Results over the value bounds raise "ResourceLimitError" naming the bound, its setting and
// the size, and leave the destination as it was; results at the bound are built.
TEST(PureSetInterpreter, ValueBoundsRaiseInsteadOfBuilding) {
  // Low bounds let a few short operands reach either side of the limit: "abc" + "def" makes 6
  // bytes and is built, "abcd" + "efg" would make 7 and raises.
  vm_runtime_core::RunLimits limits;
  limits.max_string_bytes = 6;
  limits.max_collection_entries = 3;
  const PureSetInterpreter interpreter{limits};
  // Makes n default values; only the number of entries matters to the bound.
  const auto list = [](std::size_t n) {
    return PromiseValue(ReadyValue::from_list(vm_value::List(n, PromiseValue())));
  };
  const auto text = [](std::string s) { return PromiseValue(ReadyValue::from_string(s)); };
  const auto add = v::BinaryOpKind::Add;
  // Operands are given per row because the size of the result is what varies. dst repeats the
  // destination already inside the instruction, so that the loop can read that register before and
  // after.
  struct BoundCase {
    std::string name;
    v::PureSet instruction;
    PromiseValue r1, r2;  // operands
    std::size_t dst;      // destination register
    std::string raised;   // message, or empty when the value is built
  };
  const std::string strings =
      "string of 7 bytes is over the bound of 6 (TRELVON_VM_MAX_STRING_BYTES)";
  // Shared by rows that reach 4 entries in different ways: 2 + 2, 3 + 1, an append to a list of 3,
  // and a literal of four items.
  const std::string lists =
      "list of 4 entries is over the bound of 3 (TRELVON_VM_MAX_COLLECTION_ENTRIES)";
  // Several rows pair a new destination with the operand's own register, so the bound is checked
  // on both forms. The dict literal row has four entries but only the two keys "a" and "b". It
  // still raises with a size of 4, so the bound counts the entries written in the literal, before
  // repeated keys are merged.
  const std::vector<BoundCase> cases = {
      {"string + string at the bound", v::PureSet{v::pure::Binary{add, {r(3), r(1), r(2)}}},
       text("abc"), text("def"), 3, ""},
      {"string + string over it", v::PureSet{v::pure::Binary{add, {r(3), r(1), r(2)}}},
       text("abcd"), text("efg"), 3, strings},
      {"s = s + s over it", v::PureSet{v::pure::Binary{add, {r(1), r(1), r(1)}}}, text("abcd"),
       text(""), 1, "string of 8 bytes is over the bound of 6 (TRELVON_VM_MAX_STRING_BYTES)"},
      {"s = s + t in place over it", v::PureSet{v::pure::Binary{add, {r(1), r(1), r(2)}}},
       text("abcd"), text("efg"), 1, strings},
      {"list + list over it", v::PureSet{v::pure::Binary{add, {r(3), r(1), r(2)}}}, list(2),
       list(2), 3, lists},
      {"l = l + m in place over it", v::PureSet{v::pure::Binary{add, {r(1), r(1), r(2)}}}, list(3),
       list(1), 1, lists},
      {"append at the bound", v::PureSet{v::pure::ListAppend{r(3), r(1), r(2)}}, list(2), text("x"),
       3, ""},
      {"append over it", v::PureSet{v::pure::ListAppend{r(3), r(1), r(2)}}, list(3), text("x"), 3,
       lists},
      {"append in place over it", v::PureSet{v::pure::ListAppend{r(1), r(1), r(2)}}, list(3),
       text("x"), 1, lists},
      {"list literal over it", v::PureSet{v::pure::MakeList{r(3), {r(1), r(1), r(2), r(2)}}},
       text("a"), text("b"), 3, lists},
      {"dict literal over it",
       v::PureSet{v::pure::MakeDict{r(3),
                                    {v::DictEntry{r(1), r(1)}, v::DictEntry{r(2), r(2)},
                                     v::DictEntry{r(1), r(2)}, v::DictEntry{r(2), r(1)}}}},
       text("a"), text("b"), 3,
       "dict of 4 entries is over the bound of 3 (TRELVON_VM_MAX_COLLECTION_ENTRIES)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // r1 and r2 take the row's operands and r3 holds "old" as a separate destination. r0 is filled
    // only so that the operands land at the numbers the instructions use.
    auto regs = vm_runtime_core::Registers::new_for_fn_call(
        4, {PromiseValue(ReadyValue::from_int(0)), c.r1, c.r2, text("old")});
    Frame f{v::FunctionId{0},           v::StateId{0}, std::move(*regs), std::nullopt, {},
            vm_runtime_core::TopLevel{}};
    // Copied out before the run, since a reference would follow the register and compare equal to
    // itself. The second dereference opens the register's optional, which holds a value because
    // all four registers are filled.
    const PromiseValue before = **f.regs.get(r(c.dst));
    ASSERT_TRUE(interpreter.execute(f, c.instruction));
    if (c.raised.empty()) {
      EXPECT_FALSE(f.exception);
      // For results at the bound it is enough that the destination changed; the exact contents are
      // not compared here.
      EXPECT_NE(**f.regs.get(r(c.dst)), before);
      continue;
    }
    ASSERT_TRUE(f.exception);
    EXPECT_EQ(f.exception->type_id, "ResourceLimitError");
    EXPECT_EQ(f.exception->details, PromiseValue(ReadyValue::from_string(c.raised)));
    // With dst 1 this shows that an operand being extended in its own register was not partly
    // changed before the bound was found exceeded.
    EXPECT_EQ(**f.regs.get(r(c.dst)), before);
  }
}

// Generated programs of value instructions over a few registers, run twice: once as the
// interpreter runs them, values shared between registers and changed in place where an
// instruction overwrites its own operand (`a = a + b`, an append to the list's own register, a
// dict literal or a string constant over an older one), and once on a model frame whose every
// register is made a deep copy of its own after each instruction (read back from its stored
// form, sharing nothing). After each instruction both frames hold equal values, written the same,
// raise the same, and each value's kept size and depth are what a fresh measure finds.
TEST(PureSetInterpreter, GeneratedProgramsOnSharedValuesMatchDeepCopies) {
  namespace pure = v::pure;
  using P = v::PureSet;
  constexpr std::uint64_t n = 8;
  const PureSetInterpreter interpreter;
  // The fixed seed makes each run generate the same programs, so the program and step printed on a
  // failure can be reached again.
  std::mt19937_64 rng(93);
  auto pick = [&](std::uint64_t k) { return rng() % k; };
  auto reg = [&] { return r(pick(n)); };
  // Going through the encoded bytes yields a value with no storage in common with its source.
  // Assigning a PromiseValue instead could keep sharing and would make the model useless as a
  // reference.
  auto deep = [](const PromiseValue& v) {
    return *msgpack::decode<PromiseValue>(msgpack::encode(v));
  };
  // Both frames of a program must begin equal, so the values depend on k alone: r0 is "a", r1 is
  // [1], r2 is Int 0, r3 is "k", r4 is "aaaaa", r5 is [5], r6 is Int 0 and r7 is "k". r3 and r7
  // hold the same text, so a dict literal built before either changes repeats its key.
  auto start = [&] {
    std::vector<PromiseValue> values;
    for (std::uint64_t k = 0; k < n; ++k) {
      switch (k % 4) {
        case 0:
          values.emplace_back(ReadyValue::from_string(std::string(k + 1, 'a')));
          break;
        case 1:
          values.emplace_back(ReadyValue::from_list({PromiseValue(ReadyValue::from_int(k))}));
          break;
        case 2:
          values.emplace_back(ReadyValue::from_int(0));
          break;
        default:
          values.emplace_back(ReadyValue::from_string("k"));
          break;
      }
    }
    auto regs = vm_runtime_core::Registers::new_for_fn_call(n, std::move(values));
    return Frame{v::FunctionId{0},           v::StateId{0}, std::move(*regs), std::nullopt, {},
                 vm_runtime_core::TopLevel{}};
  };
  for (int program = 0; program < 200; ++program) {
    Frame shared = start();
    Frame model = start();
    for (int step = 0; step < 60; ++step) {
      const auto a = reg();
      const auto b = reg();
      // Two draws in three reuse a, and a free draw can hit it as well, which favours the
      // instructions that overwrite their own operand.
      const auto d = pick(3) == 0 ? reg() : a;  // often the operand's own register
      // Built once and then given to both frames. Add has two of the nine numbers and so comes up
      // twice as often as the others. Operands are drawn without regard to their type, so many
      // steps may raise, which is an accepted outcome.
      P instruction = [&]() -> P {
        switch (pick(9)) {
          case 0:
            return P{pure::Copy{d, b}};
          case 1:
          case 2:
            return P{pure::Binary{v::BinaryOpKind::Add, {d, a, b}}};
          case 3:
            return P{pure::ListAppend{d, a, b}};
          case 4:
            return P{pure::MakeList{d, {a, b, a}}};
          case 5:
            // The keys are read from r3 and r7, which the end of each step restores to strings if
            // they were overwritten with something else.
            return P{pure::MakeDict{d, {v::DictEntry{r(3), a}, v::DictEntry{r(7), b}}}};
          case 6:
            // Lengths run from 0 to 19, so the empty string is among the constants.
            return P{pure::LoadConst{d, {std::string(pick(20), 'c')}}};
          case 7:
            // r2 holds 0 or 1, so on a list of one element such as [5] index 0 finds it and index
            // 1 is out of range.
            return P{pure::Index{d, a, r(2)}};
          default:
            return P{pure::Binary{v::BinaryOpKind::Or, {d, a, b}}};
        }
      }();
      SCOPED_TRACE(::testing::Message()
                   << "program " << program << " step " << step << ": " << instruction.debug());
      ASSERT_TRUE(interpreter.execute(shared, instruction));
      ASSERT_TRUE(interpreter.execute(model, instruction));
      ASSERT_EQ(shared.exception.has_value(), model.exception.has_value());
      if (shared.exception) {
        ASSERT_EQ(shared.exception->type_id, model.exception->type_id);
        // Cleared in both frames so that the next step starts without a pending exception. Only
        // the presence and type of the exception are compared, not its details.
        shared.exception.reset();
        model.exception.reset();
      }
      // Goes through all registers after each step, not just d, to catch a change that leaks
      // through shared storage. The reset for large values must come before the key repair further
      // down, since it can turn r3 or r7 into an Int.
      for (std::uint64_t k = 0; k < n; ++k) {
        // References to the slots themselves, because the loop replaces values in both frames.
        auto& x = *shared.regs.get_mut(r(k));
        auto& m = *model.regs.get_mut(r(k));
        ASSERT_EQ(x.has_value(), m.has_value()) << k;
        if (!x) continue;
        // Values grown large (by doubling) start again small, in both frames alike.
        if (vm_runtime_core::held_bytes(*x) > (64 << 10) || vm_runtime_core::value_depth(*x) > 8) {
          x = PromiseValue(ReadyValue::from_int(0));
          m = PromiseValue(ReadyValue::from_int(0));
          continue;
        }
        // Separates the model's register from its other registers before the next instruction.
        // Without this the model would share values just as the other frame does, and both could
        // go wrong alike.
        m = deep(*m);
        ASSERT_EQ(*x, m) << k;
        // Checked besides equality because two values may compare equal and still be written
        // differently.
        ASSERT_EQ(msgpack::encode(*x), msgpack::encode(m)) << k;
        // Decoded anew, so its size and depth owe nothing to the history of x. A figure not kept
        // up to date during a change in place would differ from it.
        const PromiseValue fresh = deep(*x);
        ASSERT_EQ(vm_runtime_core::held_bytes(*x), vm_runtime_core::held_bytes(fresh)) << k;
        ASSERT_EQ(vm_runtime_core::value_depth(*x), vm_runtime_core::value_depth(fresh)) << k;
      }
      // The keys of the dict literals stay strings.
      if (!(*shared.regs.get(r(3)))->is_ready() || !(*shared.regs.get(r(3)))->ready().is_string()) {
        (void)shared.regs.set(r(3), PromiseValue(ReadyValue::from_string("k")));
        (void)model.regs.set(r(3), PromiseValue(ReadyValue::from_string("k")));
      }
      // Restored to "j" and not "k", so that after a repair the two dict keys can differ. As with
      // r3, both frames get the same value, otherwise the next comparison would fail for a reason
      // unrelated to the interpreter.
      if (!(*shared.regs.get(r(7)))->is_ready() || !(*shared.regs.get(r(7)))->ready().is_string()) {
        (void)shared.regs.set(r(7), PromiseValue(ReadyValue::from_string("j")));
        (void)model.regs.set(r(7), PromiseValue(ReadyValue::from_string("j")));
      }
      // The index register stays an Int.
      (void)shared.regs.set(r(2), PromiseValue(ReadyValue::from_int(step % 2)));
      (void)model.regs.set(r(2), PromiseValue(ReadyValue::from_int(step % 2)));
    }
  }
}

}  // namespace
}  // namespace trelvon::vm_interpreter_pureset
