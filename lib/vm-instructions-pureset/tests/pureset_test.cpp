/*
 * Pins the stored bytes and debug text of the pure instructions and the way `PureSet` is read. The
 * first test goes both ways for each row: instruction to bytes, bytes to instruction, and
 * instruction to text. The second only reads, with accepted inputs that the encoder does not write
 * and with malformed ones whose exact message matters. Bytes are written as spaced hex, which
 * `from_hex` and `to_hex` convert.
 */
#include <trelvon/decode_test_support/expect_decoded.hpp>
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_instructions_pureset/pureset.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_instructions_pureset {
namespace {

using decode_test_support::expect_decoded;

using msgpack::from_hex;
using msgpack::to_hex;

RegisterId r(std::uint64_t v) {
  return RegisterId{v};
}

TEST(PureSet, StoredAndDebugForms) {
  struct Case {
    PureSet instruction;
    std::string_view bytes;
    std::string_view debug;
  };
  // An instruction is a map of one entry, from its name to the array of its fields. In the first
  // row 81 opens the map, a9 and nine characters spell LoadConst, 92 announces two fields, 01 is
  // r1, and 81 a3 49 6e 74 2a is the constant Int with 42. MakeList and MakeDict also appear
  // without elements, where the array is the single byte 90.
  const Case cases[] = {
      {{LoadConst{r(1), ConstValue{std::int64_t{42}}}},
       "81 a9 4c 6f 61 64 43 6f 6e 73 74 92 01 81 a3 49 6e 74 2a",
       "LoadConst { dst: r1, value: Int(42) }"},
      {{LoadConst{r(0), ConstValue{vm_compiler_for_ast_old_const_value::ConstNone{}}}},
       "81 a9 4c 6f 61 64 43 6f 6e 73 74 92 00 a4 4e 6f 6e 65",
       "LoadConst { dst: r0, value: None }"},
      {{Copy{r(3), r(1)}}, "81 a4 43 6f 70 79 92 03 01", "Copy { dst: r3, src: r1 }"},
      {{Binary{BinaryOpKind::Add, BinaryOp{r(2), r(0), r(1)}}},
       "81 a6 42 69 6e 61 72 79 92 a3 41 64 64 93 02 00 01",
       "Binary { kind: Add, op: BinaryOp { dst: r2, a: r0, b: r1 } }"},
      {{Unary{UnaryOpKind::Not, UnaryOp{r(4), r(3)}}},
       "81 a5 55 6e 61 72 79 92 a3 4e 6f 74 92 04 03",
       "Unary { kind: Not, op: UnaryOp { dst: r4, src: r3 } }"},
      {{Length{r(1), r(2)}}, "81 a6 4c 65 6e 67 74 68 92 01 02", "Length { dst: r1, src: r2 }"},
      {{Index{r(200), r(1), r(2)}},
       "81 a5 49 6e 64 65 78 93 cc c8 01 02",
       "Index { dst: r200, object: r1, index: r2 }"},
      {{Dot{r(2), r(1), "name"}},
       "81 a3 44 6f 74 93 02 01 a4 6e 61 6d 65",
       R"(Dot { dst: r2, object: r1, attribute: "name" })"},
      {{MakeList{r(4), {}}},
       "81 a8 4d 61 6b 65 4c 69 73 74 92 04 90",
       "MakeList { dst: r4, items: [] }"},
      {{MakeList{r(4), {r(1), r(2)}}},
       "81 a8 4d 61 6b 65 4c 69 73 74 92 04 92 01 02",
       "MakeList { dst: r4, items: [r1, r2] }"},
      {{MakeDict{r(5), {DictEntry{r(1), r(2)}, DictEntry{r(3), r(4)}}}},
       "81 a8 4d 61 6b 65 44 69 63 74 92 05 92 92 01 02 92 03 04",
       "MakeDict { dst: r5, entries: [DictEntry { key: r1, value: r2 }, DictEntry { key: r3, "
       "value: r4 }] }"},
      {{MakeDict{r(5), {}}},
       "81 a8 4d 61 6b 65 44 69 63 74 92 05 90",
       "MakeDict { dst: r5, entries: [] }"},
      {{ListAppend{r(3), r(1), r(2)}},
       "81 aa 4c 69 73 74 41 70 70 65 6e 64 93 03 01 02",
       "ListAppend { dst: r3, list: r1, item: r2 }"},
      {{MakeException{r(6), r(7), r(8)}},
       "81 ad 4d 61 6b 65 45 78 63 65 70 74 69 6f 6e 93 06 07 08",
       "MakeException { dst: r6, type_id: r7, details: r8 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(to_hex(msgpack::encode(c.instruction)), c.bytes);
    // Decodes the written hex rather than the encoder's output, so a mistake made the same way in
    // both directions still shows.
    auto back = msgpack::decode<PureSet>(from_hex(c.bytes));
    // ASSERT leaves the test here, because `*back` below needs a value.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.instruction);
    EXPECT_EQ(c.instruction.debug(), c.debug);
  }
}

// Shows how much freedom a reader allows and where it stops. Among the refusals are invalid UTF-8,
// duplicate, missing or surplus fields, index 11 where 10 is the last, a bare name without fields,
// and a NaN constant. An index in the signed form d0 01 is refused too, although the plain 01 is
// accepted.
TEST(PureSet, ReadingAlternativesAndErrors) {
  const PureSet copy{Copy{r(3), r(1)}};
  struct Case {
    std::string_view bytes;
    // Empty when decoding must fail, in which case `error` holds the message; in accepted rows
    // `error` is the empty string.
    std::optional<PureSet> value;
    std::string_view error;
  };
  // The first five rows are accepted. Copy comes by index 01, then with named fields in reverse
  // order, then with fields keyed by position, where 01 01 00 03 means src 1 and dst 3, then with
  // an unknown field "extra" that is skipped. In the fifth, the attribute of Dot arrives as the
  // byte array c4 04 and is read as a string.
  const Case cases[] = {
      {"81 01 92 03 01", copy, ""},
      {"81 a4 43 6f 70 79 82 a3 73 72 63 01 a3 64 73 74 03", copy, ""},
      {"81 a4 43 6f 70 79 82 01 01 00 03", copy, ""},
      {"81 a4 43 6f 70 79 83 a5 65 78 74 72 61 90 01 01 00 03", copy, ""},
      {"81 a3 44 6f 74 93 02 01 c4 04 6e 61 6d 65", PureSet{Dot{r(2), r(1), "name"}}, ""},
      {"81 a3 44 6f 74 93 02 01 c4 01 ff", {}, "invalid value: byte array, expected a string"},
      {"81 a3 44 6f 74 93 02 01 a1 ff",
       {},
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"81 a4 43 6f 70 79 83 a3 64 73 74 03 a3 64 73 74 03 a3 73 72 63 01",
       {},
       "duplicate field `dst`"},
      {"81 a4 43 6f 70 79 81 a3 64 73 74 03", {}, "missing field `src`"},
      {"81 a4 43 6f 70 79 80", {}, "missing field `dst`"},
      {"81 a3 44 6f 74 82 a3 64 73 74 02 a6 6f 62 6a 65 63 74 01", {}, "missing field `attribute`"},
      {"81 a4 43 6f 70 79 91 03",
       {},
       "invalid length 1, expected struct variant PureSet::Copy with 2 elements"},
      {"81 a4 43 6f 70 79 93 03 01 02", {}, "array had incorrect length, expected 2"},
      {"81 0b 92 03 01", {}, "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"81 a4 63 6f 70 79 92 03 01",
       {},
       "unknown variant `copy`, expected one of `LoadConst`, `Copy`, `Binary`, `Unary`, `Length`, "
       "`Index`, `Dot`, `MakeList`, `ListAppend`, `MakeDict`, `MakeException`"},
      {"a4 43 6f 70 79", {}, "invalid type: unit variant, expected struct variant"},
      {"81 d0 01 92 03 01", {}, "invalid type: integer `1`, expected variant identifier"},
      {"81 a4 43 6f 70 79 c0",
       {},
       "invalid type: unit value, expected struct variant PureSet::Copy"},
      {"82 01 92 03 01 01 92 03 01", {}, "array had incorrect length, expected 2"},
      {"80", {}, "array had incorrect length, expected 0"},
      {"81 a4 43 6f 70 79 c4 02 03 01",
       {},
       "invalid type: integer `3`, expected tuple struct RegisterId"},
      {"81 a6 42 69 6e 61 72 79 c4 02 03 01",
       {},
       "invalid type: integer `3`, expected enum BinaryOpKind"},
      {"81 a5 55 6e 61 72 79 c4 02 03 01",
       {},
       "invalid type: integer `3`, expected enum UnaryOpKind"},
      {"81 a9 4c 6f 61 64 43 6f 6e 73 74 92 01 81 a5 46 6c 6f 61 74 cb 7f f8 00 00 00 00 00 00",
       {},
       "Number is NaN"},
  };
  for (const auto& c : cases) {
    // The bytes identify the row, since accepted rows share the same empty error text.
    SCOPED_TRACE(c.bytes);
    expect_decoded(msgpack::decode<PureSet>(from_hex(c.bytes)), c.value, c.error);
  }
}

}  // namespace
}  // namespace trelvon::vm_instructions_pureset
