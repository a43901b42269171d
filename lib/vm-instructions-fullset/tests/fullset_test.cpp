/*
 * Tests instructions at the outermost level, where a set name wraps a variant name, which in turn
 * wraps the fields. One table compares encoding, decoding and debug text, mostly for external
 * calls, with one core and one pure row for the other two sets. The second table feeds the decoder
 * alternative and malformed input at each of these levels and expects either a value or an exact
 * message.
 */
#include <trelvon/decode_test_support/expect_decoded.hpp>
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_instructions_fullset/fullset.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_instructions_fullset {
namespace {

using decode_test_support::expect_decoded;

using msgpack::from_hex;
using msgpack::to_hex;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;
using vm_instructions_extcallset::ActionCall;
using vm_instructions_extcallset::ActionRef;
using vm_instructions_extcallset::ExtCallSet;
using vm_instructions_extcallset::Sleep;

RegisterId r(std::uint64_t v) {
  return RegisterId{v};
}
StateId s(std::uint64_t v) {
  return StateId{v};
}

// Lets a row write ext({Sleep{...}}) without naming ExtCallSet; the inner braces build it as the
// argument.
FullSet ext(ExtCallSet e) {
  return FullSet{std::move(e)};
}

TEST(FullSet, ExternalCallStoredAndDebugForms) {
  struct Case {
    FullSet instruction;
    std::string_view bytes;
    std::string_view debug;
  };
  // In the first row the fields are 94 02 01 03 c3: four values, the last being true. An
  // ActionCall nests its ActionRef as an array of three: action name, module name or c0 when there
  // is none, and argument names. So 93 a1 66 c0 90 is action f with no module and no arguments.
  // Raw strings are used because the debug form puts names in quotes.
  const Case cases[] = {
      {ext({Sleep{r(2), r(1), s(3), true}}),
       "81 aa 45 78 74 43 61 6c 6c 53 65 74 81 a5 53 6c 65 65 70 94 02 01 03 c3",
       "ExtCallSet(Sleep { dst: r2, duration: r1, resume: s3, unskippable: true })"},
      {ext({ActionCall{r(5), ActionRef{"fetch", std::nullopt, {"url"}}, {r(4)}, s(1)}}),
       "81 aa 45 78 74 43 61 6c 6c 53 65 74 81 aa 41 63 74 69 6f 6e 43 61 6c 6c 94 05 93 a5 66 65 "
       "74 63 68 c0 91 a3 75 72 6c 91 04 01",
       R"(ExtCallSet(ActionCall { dst: r5, action_ref: ActionRef { action_name: "fetch", module_name: None, call_args: ["url"] }, args: [r4], resume: s1 }))"},
      {ext({ActionCall{
           r(200), ActionRef{"fetch", "tools", {"url", "retries"}}, {r(4), r(7)}, s(300)}}),
       "81 aa 45 78 74 43 61 6c 6c 53 65 74 81 aa 41 63 74 69 6f 6e 43 61 6c 6c 94 cc c8 93 a5 66 "
       "65 74 63 68 a5 74 6f 6f 6c 73 92 a3 75 72 6c a7 72 65 74 72 69 65 73 92 04 07 cd 01 2c",
       R"(ExtCallSet(ActionCall { dst: r200, action_ref: ActionRef { action_name: "fetch", module_name: Some("tools"), call_args: ["url", "retries"] }, args: [r4, r7], resume: s300 }))"},
      {ext({ActionCall{r(1), ActionRef{"f", std::nullopt, {}}, {}, s(2)}}),
       "81 aa 45 78 74 43 61 6c 6c 53 65 74 81 aa 41 63 74 69 6f 6e 43 61 6c 6c 94 01 93 a1 66 c0 "
       "90 90 02",
       R"(ExtCallSet(ActionCall { dst: r1, action_ref: ActionRef { action_name: "f", module_name: None, call_args: [] }, args: [], resume: s2 }))"},
      {FullSet{vm_instructions_coreset::CoreSet{vm_instructions_coreset::Return{r(0)}}},
       "81 a7 43 6f 72 65 53 65 74 81 a6 52 65 74 75 72 6e 91 00", "CoreSet(Return { src: r0 })"},
      {FullSet{vm_instructions_pureset::PureSet{vm_instructions_pureset::Copy{r(1), r(0)}}},
       "81 a7 50 75 72 65 53 65 74 81 a4 43 6f 70 79 92 01 00",
       "PureSet(Copy { dst: r1, src: r0 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(to_hex(msgpack::encode(c.instruction)), c.bytes);
    auto back = msgpack::decode<FullSet>(from_hex(c.bytes));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.instruction);
    // Encoding the decoded value again must give the same bytes, so a round trip loses nothing
    // that is stored.
    EXPECT_EQ(to_hex(msgpack::encode(*back)), c.bytes);
    EXPECT_EQ(c.instruction.debug(), c.debug);
  }
}

TEST(FullSet, ReadingAlternativesAndErrors) {
  // The two values differ only in unskippable, so a row also shows that the flag itself was read
  // correctly.
  const FullSet sleep_false = ext({Sleep{r(2), r(1), s(3), false}});
  const FullSet sleep_true = ext({Sleep{r(2), r(1), s(3), true}});
  // Holds the set name and the variant name, and ends in a space so that a row can append just the
  // Sleep fields.
  const std::string ext_sleep = "81 aa 45 78 74 43 61 6c 6c 53 65 74 81 a5 53 6c 65 65 70 ";
  struct Case {
    // Owns its text, because rows joined with + are temporaries and a string_view of them would
    // dangle.
    std::string bytes;
    std::optional<FullSet> value;
    std::string_view error;
  };
  // The first row replaces both names by indices, 1 for ExtCallSet and 1 for Sleep. Fields may
  // come as a map in any order, so 84 03 c2 02 03 01 01 00 02 reads as unskippable false, resume
  // 3, duration 1, dst 2. Leaving out unskippable is an error although the struct gives it a
  // default. A boolean must be c2 or c3, and the integers 00 and 01 are refused. A bare name
  // without a payload fails at both levels, each with its own message.
  const Case cases[] = {
      {"81 01 81 01 94 02 01 03 c3", sleep_true, ""},
      {ext_sleep + "84 ab 75 6e 73 6b 69 70 70 61 62 6c 65 c2 a6 72 65 73 75 6d 65 03 a8 64 75 72 "
                   "61 74 69 6f 6e 01 a3 64 73 74 02",
       sleep_false, ""},
      {ext_sleep + "84 03 c2 02 03 01 01 00 02", sleep_false, ""},
      {ext_sleep + "83 a6 72 65 73 75 6d 65 03 a8 64 75 72 61 74 69 6f 6e 01 a3 64 73 74 02",
       {},
       "missing field `unskippable`"},
      {ext_sleep + "94 02 01 03 00", {}, "invalid type: integer `0`, expected a boolean"},
      {ext_sleep + "94 02 01 03 01", {}, "invalid type: integer `1`, expected a boolean"},
      {ext_sleep + "94 02 01 03 a4 74 72 75 65", {}, "wrong msgpack marker FixStr(4)"},
      {ext_sleep + "93 02 01 03",
       {},
       "invalid length 3, expected struct variant ExtCallSet::Sleep with 4 elements"},
      {ext_sleep + "95 02 01 03 c3 c3", {}, "array had incorrect length, expected 4"},
      {ext_sleep + "c4 01 02", {}, "invalid type: integer `2`, expected tuple struct RegisterId"},
      {ext_sleep + "c4 00",
       {},
       "invalid length 0, expected struct variant ExtCallSet::Sleep with 4 elements"},
      {"aa 45 78 74 43 61 6c 6c 53 65 74",
       {},
       "invalid type: unit variant, expected newtype variant"},
      {"81 aa 45 78 74 43 61 6c 6c 53 65 74 a5 53 6c 65 65 70",
       {},
       "invalid type: unit variant, expected struct variant"},
      {"82 00 c0 01 c0", {}, "array had incorrect length, expected 2"},
      {"81 03 c0", {}, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"81 a4 43 6f 72 65 c0",
       {},
       "unknown variant `Core`, expected one of `CoreSet`, `ExtCallSet`, `PureSet`"},
      {"81 01 81 02 c0", {}, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"81 01 81 a4 6e 61 70 73 c0",
       {},
       "unknown variant `naps`, expected `ActionCall` or `Sleep`"},
      {"81 c0 c0", {}, "invalid type: unit value, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    expect_decoded(msgpack::decode<FullSet>(from_hex(c.bytes)), c.value, c.error);
  }
}

}  // namespace
}  // namespace trelvon::vm_instructions_fullset
