/*
 * Pins down the msgpack and debug forms of the core instructions with two tables of literal rows.
 * Rows of the first are checked both ways: the value must encode to the given bytes, and those
 * bytes must decode to an equal value. Rows of the second are only decoded; they cover other
 * spellings that the reader accepts and the exact error text for input it refuses.
 */
#include <trelvon/decode_test_support/expect_decoded.hpp>
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_instructions_coreset/coreset.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_instructions_coreset {
namespace {

using decode_test_support::expect_decoded;

using msgpack::from_hex;
using msgpack::to_hex;

// Registers and states are both stored as bare integers, so r(3) and s(3) each become 03; only the
// types keep them apart in the rows.
RegisterId r(std::uint64_t v) {
  return RegisterId{v};
}
StateId s(std::uint64_t v) {
  return StateId{v};
}

TEST(CoreSet, StoredAndDebugForms) {
  struct Case {
    CoreSet instruction;
    // Compared as text with the output of to_hex, so digits are lower case with one space between
    // bytes.
    std::string_view bytes;
    std::string_view debug;
  };
  // Numbers take the shortest msgpack form: 3 is the single byte 03, 200 becomes cc c8 and 300
  // becomes cd 01 2c. Empty lists still hold their place as 90 and an absent exception_dst as c0,
  // so the number of fields in the array header stays the same.
  const Case cases[] = {
      {{Call{r(3), FunctionId{1}, {r(0), r(1)}}},
       "81 a4 43 61 6c 6c 93 03 01 92 00 01",
       "Call { dst: r3, function_id: f1, args: [r0, r1] }"},
      {{Call{r(200), FunctionId{0}, {}}},
       "81 a4 43 61 6c 6c 93 cc c8 00 90",
       "Call { dst: r200, function_id: f0, args: [] }"},
      {{Await{r(4), r(3), s(2)}},
       "81 a5 41 77 61 69 74 93 04 03 02",
       "Await { dst: r4, src: r3, resume: s2 }"},
      {{Select{{SelectArm{r(1), r(2), s(3)}, SelectArm{r(4), r(5), s(300)}}}},
       "81 a6 53 65 6c 65 63 74 91 92 93 01 02 03 93 04 05 cd 01 2c",
       "Select { arms: [SelectArm { src: r1, dst: r2, resume: s3 }, SelectArm { src: r4, dst: r5, "
       "resume: s300 }] }"},
      {{Select{}}, "81 a6 53 65 6c 65 63 74 91 90", "Select { arms: [] }"},
      {{PushExceptionHandlers{{ExceptionHandler{s(7), {}, std::nullopt}}}},
       "81 b5 50 75 73 68 45 78 63 65 70 74 69 6f 6e 48 61 6e 64 6c 65 72 73 91 91 93 07 90 c0",
       "PushExceptionHandlers { handlers: [ExceptionHandler { handler_state: s7, exception_types: "
       "[], exception_dst: None }] }"},
      {{PopExceptionHandlers{1}},
       "81 b4 50 6f 70 45 78 63 65 70 74 69 6f 6e 48 61 6e 64 6c 65 72 73 91 01",
       "PopExceptionHandlers { count: 1 }"},
      {{Jump{s(5)}}, "81 a4 4a 75 6d 70 91 05", "Jump { target_state: s5 }"},
      {{JumpIf{s(9), r(4)}},
       "81 a6 4a 75 6d 70 49 66 92 09 04",
       "JumpIf { target_state: s9, cond: r4 }"},
      {{Raise{r(2)}}, "81 a5 52 61 69 73 65 91 02", "Raise { src: r2 }"},
      {{Return{r(0)}}, "81 a6 52 65 74 75 72 6e 91 00", "Return { src: r0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(to_hex(msgpack::encode(c.instruction)), c.bytes);
    // Decoding starts from the literal bytes, not from the encoder's output, so matching mistakes
    // in writer and reader cannot cancel out.
    auto back = msgpack::decode<CoreSet>(from_hex(c.bytes));
    // Ends the whole test, not just this row, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.instruction);
    EXPECT_EQ(c.instruction.debug(), c.debug);
  }
}

TEST(CoreSet, ReadingAlternativesAndErrors) {
  struct Case {
    std::string_view bytes;
    // Empty for input that must be refused, in which case error holds the whole expected message.
    std::optional<CoreSet> value;
    std::string_view error;
  };
  // Variants and fields may be given by position: 81 05 selects Jump, and in JumpIf key 01 is cond
  // and 00 is target_state, in either order. An unknown key such as x is skipped with its value. A
  // binary is read as a list of its bytes, so c4 02 07 09 gives count 7 and the spare 09 is
  // ignored, whereas an array with an element too many is refused. Ids do not accept such bytes,
  // so Jump with c4 01 05 fails.
  const Case cases[] = {
      {"81 05 91 05", CoreSet{Jump{s(5)}}, ""},
      {"81 a6 4a 75 6d 70 49 66 82 a4 63 6f 6e 64 04 ac 74 61 72 67 65 74 5f 73 74 61 74 65 09",
       CoreSet{JumpIf{s(9), r(4)}}, ""},
      {"81 a6 4a 75 6d 70 49 66 82 01 04 00 09", CoreSet{JumpIf{s(9), r(4)}}, ""},
      {"81 a6 4a 75 6d 70 49 66 83 a1 78 92 01 02 01 04 00 09", CoreSet{JumpIf{s(9), r(4)}}, ""},
      {"81 b4 50 6f 70 45 78 63 65 70 74 69 6f 6e 48 61 6e 64 6c 65 72 73 c4 02 07 09",
       CoreSet{PopExceptionHandlers{7}}, ""},
      {"81 a6 52 65 74 75 72 6e 92 00 01", {}, "array had incorrect length, expected 1"},
      {"81 a6 52 65 74 75 72 6e 90",
       {},
       "invalid length 0, expected struct variant CoreSet::Return with 1 element"},
      {"81 a6 4a 75 6d 70 49 66 83 a4 63 6f 6e 64 04 a4 63 6f 6e 64 05 00 09",
       {},
       "duplicate field `cond`"},
      {"81 a6 4a 75 6d 70 49 66 81 a4 63 6f 6e 64 04", {}, "missing field `target_state`"},
      {"81 09 91 05", {}, "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"81 a4 6a 75 6d 70 91 05",
       {},
       "unknown variant `jump`, expected one of `Call`, `Await`, `Select`, "
       "`PushExceptionHandlers`, "
       "`PopExceptionHandlers`, `Jump`, `JumpIf`, `Raise`, `Return`"},
      {"a6 52 65 74 75 72 6e", {}, "invalid type: unit variant, expected struct variant"},
      {"82 a4 4a 75 6d 70 91 05 a4 4a 75 6d 70 91 05",
       {},
       "array had incorrect length, expected 2"},
      {"81 a4 4a 75 6d 70 c4 01 05",
       {},
       "invalid type: integer `5`, expected tuple struct StateId"},
      {"81 a6 52 65 74 75 72 6e c4 01 05",
       {},
       "invalid type: integer `5`, expected tuple struct RegisterId"},
      {"81 a6 53 65 6c 65 63 74 c4 01 05", {}, "invalid type: integer `5`, expected a sequence"},
      {"81 a6 52 65 74 75 72 6e c4 00",
       {},
       "invalid length 0, expected struct variant CoreSet::Return with 1 element"},
      {"81 a6 53 65 6c 65 63 74 91 91 92 01 02",
       {},
       "invalid length 2, expected struct SelectArm with 3 elements"},
      {"81 a6 53 65 6c 65 63 74 91 91 c4 01 01",
       {},
       "invalid type: integer `1`, expected tuple struct RegisterId"},
      {"81 a6 52 65 74 75 72 6e c0",
       {},
       "invalid type: unit value, expected struct variant CoreSet::Return"},
      {"81 d0 05 91 05", {}, "invalid type: integer `5`, expected variant identifier"},
      {"81 a6 52 65 74 75 72 6e 81 d0 00 00",
       {},
       "invalid type: integer `0`, expected field identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    expect_decoded(msgpack::decode<CoreSet>(from_hex(c.bytes)), c.value, c.error);
  }
}

}  // namespace
}  // namespace trelvon::vm_instructions_coreset
